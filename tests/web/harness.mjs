// Shared helpers of the browser tests: start `quarn serve` on a free port, launch Debian's
// chromium through playwright-core with fake media devices, and small assertion helpers.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.QUARN_SOURCE_DIR || resolve(here, '..', '..');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
  '--auto-select-desktop-capture-source=Entire screen',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-gpu',
];

export function quarnBinary() {
  const bin = process.env.QUARN_BIN || join(SOURCE_DIR, 'build', 'quarn');
  return bin;
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

const ANSI = /\x1b\[[0-9;]*m/g;

// Starts the server with its own home folder; resolves once it printed the sign-in address.
export async function startServer() {
  const home = mkdtempSync(join(tmpdir(), 'quarn-web-'));
  const port = await freePort();
  // The session's temporary folder outlives the server by design; keep it under `home`.
  mkdirSync(join(home, 'tmp'));
  const child = spawn(quarnBinary(), ['serve', '--no-browser', '--port', String(port)], {
    env: { ...process.env, HOME: home, TMPDIR: join(home, 'tmp'), NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const loginUrl = await new Promise((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start:\n' + output)), 15000);
    const onData = (chunk) => {
      output += chunk.toString().replace(ANSI, '');
      const m = output.match(/(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-fA-F]+)/);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[1]);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}:\n${output}`));
    });
  });
  child.on('exit', (code, signal) => { if (signal) output += `\n[server ended by ${signal}]\n`; });
  child.stdout.on('data', (c) => { output += c.toString(); });
  child.stderr.on('data', (c) => { output += c.toString(); });
  const origin = new URL(loginUrl).origin;
  return {
    home,
    port,
    origin,
    loginUrl,
    output: () => output,
    async stop() {
      // A child killed by a signal has a null exitCode and a signalCode.
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGINT');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// The machine has no outside network: answer the web-font stylesheet request at once
// instead of letting it time out (the page works with its fallback fonts).
export async function offline(context) {
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
}

// Collects uncaught page errors and console errors other than refused requests' resource lines.
export function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    if (/Failed to load resource/.test(text)) return;
    errors.push('console: ' + text);
  });
  return errors;
}

// Waits for a toast with exactly this text and kind.
export async function expectToast(page, text, kind) {
  const toast = page.locator(`#toast-container .toast.${kind}`, { hasText: text });
  await toast.first().waitFor({ state: 'attached', timeout: 10000 });
  const texts = await page.locator(`#toast-container .toast.${kind}`).allTextContents();
  if (!texts.includes(text)) throw new Error(`no ${kind} toast "${text}"; have ${JSON.stringify(texts)}`);
}

// Calls the page's own api() helper, so the request carries the token as the page sends it.
export function pageApi(page, method, path, body) {
  return page.evaluate(([m, p, b]) => api(m, p, b === null ? undefined : b), [method, path, body ?? null]);
}
