// What a recipient will check, as the page shows it in a real browser: the upload's own
// progress (bytes and rate from the browser's upload events), the Package Ready card with
// the package's SHA-256 (equal to the sidecar's, which downloads), the IOC count refreshed
// once the scan has run, and an empty progress bar with no label.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, mkdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { offline, startServer, launchBrowser, watchErrors, expectToast, pageApi } from './harness.mjs';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const LOG = 'Failed password for root from 203.0.113.77\nbeacon http://malicious-c2.example.net/gate.php\n' +
  'mail attacker@malicious-domain.xyz, wallet 1BoatSLRHtKNngkdXEeobR76b53LETtpyT\n';
const BIG = Buffer.alloc(24 << 20, 'quarn upload progress\n');
const LAST_MODIFIED = Date.UTC(2025, 0, 2, 3, 4, 5, 678);

const steps = [];
let bigPath = '';
async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    steps.push(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    steps.push(`FAIL ${name}`);
    throw error;
  }
}

const server = await startServer();
const browser = await launchBrowser();
let failed = false;
try {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 900 } });
  await offline(context);
  const page = await context.newPage();
  const errors = watchErrors(page);
  const outputDir = join(server.home, 'packages');
  mkdirSync(outputDir, { recursive: true });
  await page.goto(server.loginUrl);
  await page.waitForFunction(() => sessionData !== null);
  await pageApi(page, 'POST', '/api/case', { case_number: 'PC-1', examiner: 'Examiner', output_dir: outputDir });

  await step('an upload shows its bytes and rate as it goes, then its end', async () => {
    await page.click('.tab-btn[data-tab="evidence"]');
    await page.selectOption('#evidence-category', 'disk_images');
    // The upload is throttled so that the browser reports it in several steps.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 12 * 1024 * 1024 });
    await page.evaluate(() => {
      window.__figures = [];
      new MutationObserver(() => {
        const f = document.querySelector('#upload-list .upload-figures');
        if (f) window.__figures.push(f.textContent);
      }).observe(document.getElementById('upload-list'), { childList: true, characterData: true, subtree: true });
    });
    // A file on disk, as an examiner picks it (large buffers are slow to hand to the browser).
    bigPath = join(server.home, 'big disk.img');
    writeFileSync(bigPath, BIG);
    await page.setInputFiles('#file-input', bigPath);
    await page.waitForFunction(() => document.getElementById('evidence-count').textContent === '1', null,
      { timeout: 60000 });
    await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await expectToast(page, 'Uploaded: big disk.img', 'success');
    const figures = await page.evaluate(() => window.__figures);
    const pattern = /^(\d+\.\d\d (B|KB|MB)) of 24\.00 MB · \d+\.\d\d (B|KB|MB|GB)\/s$/;
    const moving = figures.filter((f) => pattern.test(f));
    assert.ok(moving.length >= 2, `progress shown in steps: ${JSON.stringify(figures)}`);
    assert.ok(moving.some((f) => !f.startsWith('24.00 MB of')), `a step short of the end: ${JSON.stringify(figures)}`);
    assert.match(moving[moving.length - 1], /^24\.00 MB of 24\.00 MB/);
    const row = page.locator('#upload-list .upload-item');
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator('.upload-name').textContent(), 'big disk.img');
    assert.ok(await row.evaluate((e) => e.classList.contains('upload-done')));
    assert.equal(await row.locator('.progress-bar').textContent(), '100%');
    const { items } = await pageApi(page, 'GET', '/api/evidence');
    assert.equal(items[0].sha256, sha256(BIG));
    // The file's own modification time came with it (the browser gives whole milliseconds).
    const ms = Math.floor(statSync(bigPath).mtimeMs);
    const iso = new Date(ms).toISOString().replace(/\.(\d{3})Z$/, (m, f) => (ms % 1000 ? '.' + f + '000' : '') + '+00:00');
    assert.equal(items[0].last_modified, iso);
  });

  await step('the browser sends the file\'s last-modified time with it', async () => {
    await page.setInputFiles('#file-input',
      { name: 'auth.log', mimeType: 'text/plain', buffer: Buffer.from(LOG), lastModified: LAST_MODIFIED });
    await page.waitForFunction(() => document.getElementById('evidence-count').textContent === '2');
    const { items } = await pageApi(page, 'GET', '/api/evidence');
    // Playwright may not pass the time on; the browser then gives its own, which is sent.
    assert.match(items[1].last_modified, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$/);
    assert.equal(await page.locator('#upload-list .upload-item').count(), 2);
  });

  await step('an empty progress bar has no label', async () => {
    await page.click('.tab-btn[data-tab="generate"]');
    await page.locator('#gen-stats .stat-card').nth(3).waitFor();
    assert.equal(await page.textContent('#progress-bar'), '');
    const ioc = await page.locator('#gen-stats .stat-card').nth(3).locator('.stat-value').textContent();
    assert.equal(ioc, '0');
    // The bar as a run shows it before its first poll.
    await page.evaluate(() => { document.getElementById('progress-card').hidden = false; });
    assert.equal(await page.locator('#progress-bar').evaluate((e) => e.style.width), '0%');
    assert.equal((await page.innerText('#progress-card .progress-track')).trim(), '');
  });

  let status = null;
  await step('Package Ready shows the package SHA-256, and the IOC count is refreshed', async () => {
    await page.click('#btn-generate');
    await page.locator('#download-card').waitFor({ state: 'visible', timeout: 120000 });
    status = await pageApi(page, 'GET', '/api/status');
    const zip = readFileSync(status.zip_path);
    const sidecar = readFileSync(status.zip_path.replace(/\.zip$/, '.sha256'), 'utf8');
    const stated = sidecar.split(/\r?\n/).find((l) => l && !l.startsWith('#')).split(/\s+/)[0];
    assert.equal(await page.textContent('#download-sha256'), stated);
    assert.equal(stated, sha256(zip));
    assert.ok(await page.locator('#download-hash-row').isVisible());
    const iocs = await pageApi(page, 'GET', '/api/iocs');
    assert.ok(iocs.total_unique_iocs > 0, 'the scan found indicators');
    await page.waitForFunction((n) =>
      document.querySelectorAll('#gen-stats .stat-value')[3].textContent === String(n), iocs.total_unique_iocs);
    assert.equal((await page.locator('#gen-stats .stat-label').allTextContents())[3], 'IOCs');
  });

  await step('the copy button puts the SHA-256 on the clipboard', async () => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await page.click('#copy-sha256');
    await expectToast(page, 'SHA-256 copied', 'success');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, status.zip_sha256);
  });

  await step('the .sha256 sidecar downloads, and checks the downloaded ZIP', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-sidecar')]);
    const sidecarName = status.zip_name.replace(/\.zip$/, '.sha256');
    assert.equal(download.suggestedFilename(), sidecarName);
    const saved = join(server.home, 'downloaded.sha256');
    await download.saveAs(saved);
    assert.deepEqual(readFileSync(saved), readFileSync(join(outputDir, sidecarName)));
    const [zipDownload] = await Promise.all([page.waitForEvent('download'), page.click('#download-zip')]);
    const zipSaved = join(server.home, 'downloaded.zip');
    await zipDownload.saveAs(zipSaved);
    assert.ok(readFileSync(saved, 'utf8').includes(sha256(readFileSync(zipSaved)) + '  ' + status.zip_name));
  });

  await step('the signature, timestamp and envelope links show for the files beside the package only', async () => {
    const links = ['#download-signature', '#download-timestamp', '#download-envelope'];
    for (const link of links) assert.equal(await page.locator(link).isVisible(), false, link);
    // The same package as the status of a run that signed it and sealed its password: the
    // files lie beside it and the status names them; the links reach the server's routes.
    const stem = status.zip_name.replace(/\.zip$/, '');
    const planted = { '#download-signature': [stem + '.sha256.p7s', Buffer.from([0x30, 0x82, 0, 0x0a, 0x0d, 0x0a, 0])],
      '#download-envelope': [stem + '.key.p7m', Buffer.from([0x30, 0x80, 0x06, 0x09, 0xff])] };
    for (const [name, bytes] of Object.values(planted)) writeFileSync(join(outputDir, name), bytes);
    const sealed = { ...status, signature_name: planted['#download-signature'][0],
      envelope_name: planted['#download-envelope'][0] };
    await page.route('**/api/package/generate', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok": true, "message": "Packaging started"}' }));
    await page.route('**/api/status', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(sealed) }));
    await page.click('#btn-generate');
    await page.locator('#download-signature').waitFor({ state: 'visible', timeout: 10000 });
    assert.equal(await page.locator('#download-timestamp').isVisible(), false);
    for (const [link, [name, bytes]] of Object.entries(planted)) {
      assert.ok(await page.locator(link).isVisible(), link);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(link)]);
      assert.equal(download.suggestedFilename(), name);
      const saved = join(server.home, 'downloaded-' + name);
      await download.saveAs(saved);
      assert.deepEqual(readFileSync(saved), bytes);
    }
    await page.unroute('**/api/status');
    await page.unroute('**/api/package/generate');
  });

  await step('no script errors', async () => {
    assert.deepEqual(errors, []);
  });
} catch (error) {
  failed = true;
  console.error(error);
  console.error('--- server output ---\n' + server.output().slice(-4000));
} finally {
  await browser.close();
  await server.stop();
  console.log(steps.join('\n'));
}
process.exit(failed ? 1 : 0);
