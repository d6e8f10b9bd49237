// The page's timers and failure paths in a real browser against `quarn serve`: the audio
// recording's 60-second stop, the 1.5-second status poll, declined media requests, answers
// that are not JSON, and a refused upload among several.
import assert from 'node:assert/strict';
import { offline, startServer, launchBrowser, watchErrors, expectToast, pageApi } from './harness.mjs';

const results = [];
async function scenario(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    results.push(`FAIL ${name}`);
    throw error;
  }
}

// Each scenario gets its own browser context: a screen-sharing session of one tab can
// otherwise hold the next tab's request.
async function newPage(browser) {
  const context = await browser.newContext();
  await offline(context);
  const page = await context.newPage();
  page.on('close', () => context.close().catch(() => {}));
  return page;
}

async function freshPage(browser, server) {
  const page = await newPage(browser);
  const errors = watchErrors(page);
  await page.goto(server.loginUrl);
  await page.waitForFunction(() => sessionData !== null);
  return { page, errors };
}

const clearToasts = (page) => page.evaluate(() => document.getElementById('toast-container').replaceChildren());
const toastTexts = (page) => page.locator('#toast-container .toast').allTextContents();

const server = await startServer();
const browser = await launchBrowser();
let failed = false;
try {
  await scenario('audio recording stops and uploads by itself after 60 s', async () => {
    const page = await newPage(browser);
    await page.clock.install();
    await page.goto(server.loginUrl);
    await page.click('.tab-btn[data-tab="capture"]');
    await page.click('text=Record Audio');
    const button = page.locator('button[onclick="recordAudio()"]');
    await page.waitForFunction(() => document.querySelector('button[onclick="recordAudio()"]').textContent === 'Stop Audio');
    await page.waitForTimeout(700);
    await page.clock.runFor(59000);
    assert.equal(await button.textContent(), 'Stop Audio', 'still recording before 60 s');
    await page.clock.runFor(1500);
    await expectToast(page, 'Audio recorded', 'success');
    assert.equal(await button.textContent(), 'Record Audio');
    const { captures } = await pageApi(page, 'GET', '/api/captures');
    assert.deepEqual(captures.map((c) => c.type), ['audio']);
    // The button works again: a second recording starts.
    await button.click();
    await page.waitForFunction(() => document.querySelector('button[onclick="recordAudio()"]').textContent === 'Stop Audio');
    await button.click();
    await page.waitForFunction(() => document.getElementById('capture-count').textContent === '2');
    await page.close();
  });

  await scenario('status is polled every 1.5 s', async () => {
    const page = await newPage(browser);
    await page.clock.install();
    await page.goto(server.loginUrl);
    await pageApi(page, 'POST', '/api/case', { case_number: 'POLL-1', output_dir: server.home + '/out' });
    // From here on the page's timers move only when the test moves them.
    await page.clock.pauseAt(Date.now() + 1000);
    const polls = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/status')) polls.push(r.url()); });
    await page.click('.tab-btn[data-tab="generate"]');
    await page.click('#btn-generate');
    await page.locator('#progress-card').waitFor({ state: 'visible' });
    await page.waitForTimeout(300);
    await page.clock.runFor(1400);
    await page.waitForTimeout(300);
    assert.equal(polls.length, 0, 'no poll before 1.5 s');
    await page.clock.runFor(200);
    await page.waitForTimeout(300);
    assert.equal(polls.length, 1);
    // Polling goes on at the same pace until the run ends; the run then shows its result.
    for (let i = 0; i < 40 && !(await page.locator('#download-card').isVisible()); i++) {
      const before = polls.length;
      await page.clock.runFor(1500);
      await page.waitForTimeout(250);
      assert.equal(polls.length, before + 1, 'one poll per 1.5 s');
    }
    assert.ok(await page.locator('#download-card').isVisible());
    const after = polls.length;
    await page.clock.runFor(3000);
    await page.waitForTimeout(200);
    assert.equal(polls.length, after, 'polling stops when the run is complete');
    await page.close();
  });

  await scenario('declined screen sharing is silent; a declined microphone is reported', async () => {
    const page = await newPage(browser);
    await page.addInitScript(() => {
      const deny = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
      navigator.mediaDevices.getDisplayMedia = deny;
      navigator.mediaDevices.getUserMedia = deny;
    });
    await page.goto(server.loginUrl);
    await page.click('.tab-btn[data-tab="capture"]');
    await clearToasts(page);
    await page.click('text=Take Screenshot');
    await page.click('#btn-record');
    await page.waitForTimeout(500);
    assert.deepEqual(await toastTexts(page), []);
    assert.equal(await page.textContent('#btn-record'), 'Start Recording');
    assert.equal(await page.locator('#capture-preview').isVisible(), false);
    await page.click('text=Record Audio');
    await expectToast(page, 'Audio recording failed: Permission denied', 'error');
    assert.equal(await page.locator('button[onclick="recordAudio()"]').textContent(), 'Record Audio');
    await page.close();
  });

  await scenario('an answer that is not JSON fails the screenshot with its own text', async () => {
    const { page, errors } = await freshPage(browser, server);
    await page.route('**/api/capture/screenshot', (route) =>
      route.fulfill({ status: 502, contentType: 'text/html', body: '<html>Bad gateway</html>' }));
    await page.click('.tab-btn[data-tab="capture"]');
    await page.fill('#capture-caption', 'kept');
    await clearToasts(page);
    await page.click('text=Take Screenshot');
    await page.locator('#toast-container .toast.error').waitFor();
    const [text] = await toastTexts(page);
    assert.match(text, /^Screenshot failed: /);
    assert.equal(await page.inputValue('#capture-caption'), 'kept', 'the caption waits for the next capture');
    assert.deepEqual(errors, []);
    await page.close();
  });

  await scenario('a server refusal shows its error text and the screenshot failure', async () => {
    const { page } = await freshPage(browser, server);
    await page.route('**/api/capture/screenshot', (route) =>
      route.fulfill({ status: 400, contentType: 'application/json', body: '{"error": "No image data"}' }));
    await page.click('.tab-btn[data-tab="capture"]');
    await clearToasts(page);
    await page.click('text=Take Screenshot');
    await expectToast(page, 'Screenshot failed: No image data', 'error');
    await expectToast(page, 'No image data', 'error');
    await page.close();
  });

  await scenario('a refused upload is reported and the other files still go up', async () => {
    const { page } = await freshPage(browser, server);
    let n = 0;
    await page.route('**/api/evidence/upload', (route) => {
      n += 1;
      if (n === 2) return route.fulfill({ status: 500, contentType: 'application/json', body: '{"error": "Server error: disk full"}' });
      return route.continue();
    });
    await page.click('.tab-btn[data-tab="evidence"]');
    await clearToasts(page);
    await page.setInputFiles('#file-input', [
      { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') },
      { name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('b') },
      { name: 'c.txt', mimeType: 'text/plain', buffer: Buffer.from('c') },
    ]);
    await page.waitForFunction(() => document.getElementById('evidence-count').textContent === '2');
    const texts = await toastTexts(page);
    assert.deepEqual(texts, ['Uploaded: a.txt', 'Server error: disk full', 'Upload failed: b.txt', 'Uploaded: c.txt']);
    const { items } = await pageApi(page, 'GET', '/api/evidence');
    assert.deepEqual(items.map((i) => i.filename), ['a.txt', 'c.txt']);
    await page.close();
  });

  await scenario('empty inputs warn without a request', async () => {
    const { page } = await freshPage(browser, server);
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.url()); });
    await page.click('.tab-btn[data-tab="selectors"]');
    await page.fill('#sel-value', '   ');
    await page.click('button:has-text("Add Selector")');
    await expectToast(page, 'Selector value required', 'warning');
    await page.click('.tab-btn[data-tab="tags"]');
    await page.fill('#tag-name', '  ');
    await page.click('button:has-text("Create Tag")');
    await expectToast(page, 'Tag name required', 'warning');
    await page.fill('#note-content', ' \n ');
    await page.click('button:has-text("Add Note")');
    await expectToast(page, 'Note content required', 'warning');
    assert.deepEqual(posts, []);
    await page.close();
  });

  await scenario('a package made with errors says so on its card; a run that made none lists why', async () => {
    const { page, errors } = await freshPage(browser, server);
    const warnings = ['Failed to copy WEB-000002_<b>x</b>.log: [Errno 28] No space left on device',
      'Path not found: gone.txt'];
    let status = { state: 'complete', progress: 100, message: 'Package generated, but INCOMPLETE: 2 item(s) not packaged or not verified',
      zip_path: '/x/p.zip', zip_name: 'p.zip', zip_size: '1.00 KB', warnings };
    await page.route('**/api/package/generate', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok": true, "message": "Packaging started"}' }));
    await page.route('**/api/status', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(status) }));
    await page.click('.tab-btn[data-tab="generate"]');
    // The tab shows the session's last run (a real one, from the scenarios before) when it has
    // loaded; the mocked runs come after that.
    await page.waitForFunction(() => document.getElementById('gen-stats').innerHTML !== '');
    await clearToasts(page);
    await page.click('#btn-generate');
    await page.locator('#download-card').waitFor({ state: 'visible', timeout: 10000 });
    assert.ok(await page.locator('#download-warning').isVisible());
    assert.equal(await page.textContent('#download-warning-title'), status.message);
    assert.deepEqual(await page.locator('#download-warning-list li').allTextContents(), warnings);
    assert.equal(await page.locator('#download-warning-list b').count(), 0, 'texts are shown as text');
    await expectToast(page, status.message, 'warning');
    assert.ok(!(await toastTexts(page)).some((t) => t.includes('successfully')));

    // A run without a package: the card stays hidden, the reasons show under the progress.
    status = { state: 'error', progress: 0, message: 'Package generation failed. Check evidence items.', warnings };
    await clearToasts(page);
    await page.click('#btn-generate');
    await expectToast(page, status.message, 'error');
    assert.equal(await page.locator('#download-card').isVisible(), false);
    assert.deepEqual(await page.locator('#progress-warning-list li').allTextContents(), warnings);

    // A clean run shows no warning at all.
    status = { state: 'complete', progress: 100, message: 'Package generated successfully!', zip_path: '/x/q.zip',
      zip_name: 'q.zip', zip_size: '1.00 KB' };
    await clearToasts(page);
    await page.click('#btn-generate');
    await expectToast(page, 'Package generated successfully!', 'success');
    assert.equal(await page.locator('#download-warning').isVisible(), false);
    assert.equal(await page.locator('#progress-warning-list').isVisible(), false);
    assert.deepEqual(errors, []);
    await page.close();
  });
} catch (error) {
  failed = true;
  console.error(error);
  console.error('--- server output ---\n' + server.output().slice(-3000));
} finally {
  await browser.close();
  await server.stop();
  console.log(results.join('\n'));
}
process.exit(failed ? 1 : 0);
