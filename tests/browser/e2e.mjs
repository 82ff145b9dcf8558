// Drives a real browser through the service: the form on /, the submission
// page, the post link, and markup in a post or a name shown as text.
//
//   node e2e.mjs /path/to/tolvek        (or TOLVEK_BINARY=/path/to/tolvek)
//
// The service is started in a fresh directory holding the example templates;
// it listens on the fixed port 8080, so nothing else may hold that port.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const source = resolve(here, '..', '..');
const binary = process.argv[2] || process.env.TOLVEK_BINARY;
const base = 'http://127.0.0.1:8080';

const hostile = '<script>window.pwned=1</script><b>x</b>';
const name = `${hostile} & 'Jürgen' "q"`;
const content = `${hostile}\n<img src=x onerror="window.pwned=2">\nline three & <i>more</i>`;

let work;
let server;
let serverExit;
let context;

function portAnswers() {
  return new Promise((done) => {
    const socket = net.connect({ host: '127.0.0.1', port: 8080 });
    socket.once('connect', () => { socket.destroy(); done(true); });
    socket.once('error', () => done(false));
  });
}

async function waitForServer() {
  for (let i = 0; i < 100; i++) {
    if (serverExit) throw new Error(`the service ended early: ${serverExit}`);
    if (await portAnswers()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the service did not accept connections within 10 s');
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('no chromium on PATH (set CHROMIUM to its path)');
  }
}

async function submitForm(page) {
  const posted = page.waitForResponse((r) => r.request().method() === 'POST' && r.url() === `${base}/`);
  await page.click('button[type=submit], input[type=submit]');
  assert.equal((await posted).status(), 200);
  await page.waitForLoadState();
}

before(async () => {
  assert.ok(binary && existsSync(binary), `no service binary at ${binary}; pass it as the first argument`);
  assert.equal(await portAnswers(), false, 'port 8080 is already taken; stop whatever listens there');

  work = mkdtempSync(join(tmpdir(), 'tolvek-browser-'));
  mkdirSync(join(work, 'Files'));
  for (const f of ['index.html', 'header.html']) {
    copyFileSync(join(source, 'examples', 'Files', f), join(work, 'Files', f));
  }
  server = spawn(binary, [], { cwd: work, stdio: ['ignore', 'inherit', 'inherit'] });
  server.once('exit', (code, signal) => { serverExit = `status ${code}, signal ${signal}`; });
  await waitForServer();

  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (context) await context.close();
  if (server && !serverExit) {
    const exited = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await exited;
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

test('a post goes in through the form and comes back through its link, markup shown as text', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  await page.goto(`${base}/`);
  await page.fill('[name=name]', name);
  await page.fill('[name=content]', content);
  await submitForm(page);

  const link = page.locator('a', { hasText: 'here' });
  await link.waitFor();
  assert.match(await page.locator('body').innerText(), /Post saved here/);
  const href = await link.getAttribute('href');
  const m = /^http:\/\/127\.0\.0\.1:8080\/decrypt\/(\d+)\/([A-Za-z0-9]{64})$/.exec(href);
  assert.ok(m, `unexpected link ${href}`);
  const [, id, password] = m;

  // The record holds the name, never the text or the password.
  const lines = readFileSync(join(work, 'Files', 'posts.json'), 'utf8').split('\n');
  assert.equal(lines.length, 2, 'one line and its line feed');
  assert.equal(lines[1], '');
  // Ids go up to 2^64-1, past what a JavaScript number holds exactly: read them as text.
  assert.equal(/"id":(\d+)\}$/.exec(lines[0])?.[1], id);
  assert.equal(JSON.parse(lines[0]).name, name);
  assert.ok(!lines[0].includes(password));
  assert.ok(!lines[0].includes('line three'));

  await Promise.all([page.waitForURL(href), link.click()]);
  assert.equal(await page.locator('h2').innerText(), name);
  // The parser drops the line feed right after <pre>; the one before </pre> stays.
  assert.equal(await page.locator('pre').textContent(), `${content}\n`);
  assert.match(await page.locator('body').innerText(), /Save the link to this page !/);
  // Markup stayed text: no element came from it and no script ran.
  assert.equal(await page.locator('h2 *, pre *').count(), 0);
  assert.equal(await page.locator('script').count(), 0);
  assert.equal(await page.evaluate(() => typeof window.pwned), 'undefined');
  assert.deepEqual(errors, []);

  // The index lists the post by date and id, without its name.
  await page.goto(`${base}/`);
  const cells = await page.locator('table td').allInnerTexts();
  assert.equal(cells.length, 2);
  assert.match(cells[0], /^\d\d\/\d\d\/\d{4}@\d\d:\d\d:\d\d$/);
  assert.equal(cells[1], id);
  assert.equal(await page.evaluate(() => typeof window.pwned), 'undefined');
  await page.close();
});

test('a wrong password shows the failure sentence and nothing of the post', async () => {
  const page = await context.newPage();
  await page.goto(`${base}/`);
  await page.fill('[name=name]', 'someone');
  await page.fill('[name=content]', 'private words');
  await submitForm(page);
  const href = await page.locator('a', { hasText: 'here' }).getAttribute('href');
  const wrong = href.replace(/\/([A-Za-z0-9]{64})$/, (_, pw) => `/${pw[0] === 'A' ? 'B' : 'A'}${pw.slice(1)}`);
  await page.goto(wrong);
  assert.equal(await page.locator('body').innerText(), 'Could not decrypt your post.');
  await page.close();
});
