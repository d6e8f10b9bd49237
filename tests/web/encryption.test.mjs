// The Generate tab's encryption in a real browser: the fields follow the choice; a refused
// password is reported; a password package is made with the password typed in the page, the
// field is emptied once it is sent, and 7-Zip opens the package with it; a recipient
// certificate is uploaded through the file field and listed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { offline, startServer, launchBrowser, watchErrors, expectToast, pageApi } from './harness.mjs';

const PASSWORD = 'browser typed password';
const server = await startServer();
const browser = await launchBrowser();
let failed = false;
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await offline(context);
  const page = await context.newPage();
  const errors = watchErrors(page);
  const outputDir = join(server.home, 'packages');
  await page.goto(server.loginUrl);
  await pageApi(page, 'POST', '/api/case', { case_number: 'WEB-ENC', output_dir: outputDir });
  await page.evaluate(async () => {
    const form = new FormData();
    form.append('file', new File(['Failed password for root from 203.0.113.9\n'], 'auth.log'));
    form.append('category', 'logs');
    await api('POST', '/api/evidence/upload', form);
  });
  await page.click('.tab-btn[data-tab="generate"]');
  await page.fill('#gen-output-dir', outputDir);

  // The fields follow the choice.
  assert.equal(await page.isVisible('#gen-password'), false);
  await page.selectOption('#gen-encryption', 'recipients');
  assert.equal(await page.isVisible('#gen-recipient-file'), true);
  const dir = mkdtempSync(join(tmpdir(), 'quarn-web-cert-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', join(dir, 'k.pem'),
    '-out', join(dir, 'c.pem'), '-days', '5', '-subj', '/CN=Browser Recipient'], { stdio: 'ignore' });
  await page.setInputFiles('#gen-recipient-file', join(dir, 'c.pem'));
  await expectToast(page, 'Recipient certificate added: c.pem', 'success');
  assert.match(await page.textContent('#gen-recipient-list'), /c\.pem: CN=Browser Recipient \(SHA-256 [0-9a-f]{64}\)/);
  writeFileSync(join(dir, 'bad.pem'), 'not a certificate\n');
  await page.setInputFiles('#gen-recipient-file', join(dir, 'bad.pem'));
  await expectToast(page, "'bad.pem' holds no PEM certificate", 'error');

  await page.selectOption('#gen-encryption', 'password');
  assert.equal(await page.isVisible('#gen-recipient-file'), false);
  await page.fill('#gen-password', 'too short');
  await page.click('#btn-generate');
  await expectToast(page, 'The package password must have at least 12 characters', 'error');

  await page.fill('#gen-password', PASSWORD);
  await page.click('#btn-generate');
  await page.locator('#download-card').waitFor({ state: 'visible', timeout: 120000 });
  assert.equal(await page.inputValue('#gen-password'), '');
  const zip = readdirSync(outputDir).find((n) => n.endsWith('.zip'));
  const test = execFileSync('7z', ['t', `-p${PASSWORD}`, join(outputDir, zip)]).toString();
  assert.match(test, /Everything is Ok/);
  const session = JSON.stringify(await pageApi(page, 'GET', '/api/session')) +
                  JSON.stringify(await pageApi(page, 'GET', '/api/status'));
  assert.ok(!session.includes(PASSWORD));
  assert.deepEqual(errors.filter((e) => !/400/.test(e)), []);
  console.log('ok   encryption fields, refusal, password package, recipient upload');
} catch (error) {
  failed = true;
  console.error(error);
  console.error('--- server output ---\n' + server.output().slice(-4000));
} finally {
  await browser.close();
  await server.stop();
}
process.exit(failed ? 1 : 0);
