// Drives a real browser through the service with the example templates: the
// form on /, the "Post saved" page, the post link and its copy buttons, markup
// in a post or a name shown as text, the pages without scripts, and an
// accessibility check of every page at desktop and phone size in the light
// and the dark scheme, each screenshot kept under build/browser-screenshots/.
//
//   node e2e.mjs /path/to/tolvek        (or TOLVEK_BINARY=/path/to/tolvek)
//   SCREENSHOTS=/some/dir node e2e.mjs ...   to keep the screenshots elsewhere
//   run.sh /path/to/tolvek              every test file here, each under a time limit
//
// The service is started in a fresh directory holding the example templates;
// it listens on the fixed port 8080, so nothing else may hold that port.
// Every test and hook has a time limit, well past what Playwright waits for
// any one step (30 s), so that a test that hangs fails under its own name.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const source = resolve(here, '..', '..');
const binary = process.argv[2] || process.env.TOLVEK_BINARY;
const shots = process.env.SCREENSHOTS || join(source, 'build', 'browser-screenshots');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const base = 'http://127.0.0.1:8080';
const limit = 1024000;
// The slowest test takes about 5 s, 10 s on a busy machine; start-up about 2 s.
const perTest = { timeout: 60_000 };

const hostile = '<script>window.pwned=1</script><b>x</b>';
const name = `${hostile} & 'Jürgen' "q"`;
// A leading line feed, tabs, trailing blanks and blank lines: all must survive a copy.
const content = `\n\t${hostile}\n<img src=x onerror="window.pwned=2">\n\tline three & <i>more</i>  \n\n€ 😀\n`;

const sizes = { desktop: { width: 1280, height: 900 }, phone: { width: 390, height: 844 } };
const schemes = ['light', 'dark'];

let work;
let server;
let serverExit;
let browser;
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

function hasSetpriv() {
  try {
    execFileSync('sh', ['-c', 'command -v setpriv'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('no chromium on PATH (set CHROMIUM to its path)');
  }
}

// A page whose requests are recorded, so that a test can tell that nothing came from elsewhere.
async function openPage(ctx = context) {
  const page = await ctx.newPage();
  page.requested = [];
  page.errors = [];
  page.on('request', (r) => page.requested.push(r.url()));
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

async function submitForm(page, fields) {
  await page.goto(`${base}/`);
  await page.fill('#name', fields.name);
  await page.fill('#content', fields.content);
  const posted = page.waitForResponse((r) => r.request().method() === 'POST' && r.url() === `${base}/`);
  await page.click('button[type=submit]');
  assert.equal((await posted).status(), 200);
  await page.waitForLoadState();
}

// Whether clicking the submit button sends anything within half a second.
async function submitSends(page) {
  let sent = false;
  const watch = (r) => { if (r.method() === 'POST') sent = true; };
  page.on('request', watch);
  await page.click('button[type=submit]');
  await page.waitForTimeout(500);
  page.off('request', watch);
  return sent;
}

// Puts a text into a field as a paste would: fill() types through the editor,
// which takes minutes for a megabyte.
const setValue = (page, selector, text) => page.$eval(selector, (field, value) => {
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
}, text);

const linkOf = (page) => page.locator('main > a[href*="/decrypt/"]').getAttribute('href');
const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations.map((v) => `${v.id}: ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

before(async () => {
  assert.ok(binary && existsSync(binary), `no service binary at ${binary}; pass it as the first argument`);
  assert.equal(await portAnswers(), false, 'port 8080 is already taken; stop whatever listens there');

  work = mkdtempSync(join(tmpdir(), 'tolvek-browser-'));
  mkdirSync(join(work, 'Files'));
  for (const f of ['index.html', 'header.html']) {
    copyFileSync(join(source, 'examples', 'Files', f), join(work, 'Files', f));
  }
  mkdirSync(shots, { recursive: true });
  // The service is killed when this process ends, even when the runner kills
  // it at the file's time limit, so that it does not hold the port afterwards.
  server = hasSetpriv()
    ? spawn('setpriv', ['--pdeathsig', 'KILL', binary], { cwd: work, stdio: ['ignore', 'inherit', 'inherit'] })
    : spawn(binary, [], { cwd: work, stdio: ['ignore', 'inherit', 'inherit'] });
  server.once('exit', (code, signal) => { serverExit = `status ${code}, signal ${signal}`; });
  await waitForServer();

  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    // SIGTERM, which the test runner sends at the file's time limit, ends this
    // process at once; the browser goes with its pipe.
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
  context = await browser.newContext({ permissions: ['clipboard-read', 'clipboard-write'] });
}, { timeout: 60_000 });

after(async () => {
  if (browser) await browser.close();
  if (server && !serverExit) {
    const exited = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await exited;
  }
  if (work) rmSync(work, { recursive: true, force: true });
  console.log(`screenshots in ${shots}`);
}, { timeout: 30_000 });

test('a post goes in through the form and comes back through its link, markup shown as text', perTest, async () => {
  const page = await openPage();
  await submitForm(page, { name, content });

  assert.match(await page.locator('main').innerText(), /^Post saved here\n/);
  const href = await linkOf(page);
  const m = /^http:\/\/127\.0\.0\.1:8080\/decrypt\/(\d+)\/([A-Za-z0-9]{64})$/.exec(href);
  assert.ok(m, `unexpected link ${href}`);
  const [, id, password] = m;
  assert.equal(await page.title(), 'Post saved');

  // The record holds the name, never the text or the password.
  const lines = readFileSync(join(work, 'Files', 'posts.json'), 'utf8').split('\n');
  assert.equal(lines.length, 2, 'one line and its line feed');
  assert.equal(lines[1], '');
  // Ids go up to 2^64-1, past what a JavaScript number holds exactly: read them as text.
  assert.equal(/"id":(\d+)\}$/.exec(lines[0])?.[1], id);
  assert.equal(JSON.parse(lines[0]).name, name);
  assert.ok(!lines[0].includes(password));
  assert.ok(!lines[0].includes('line three'));

  await Promise.all([page.waitForURL(href), page.locator('main > a[href*="/decrypt/"]').click()]);
  assert.equal(await page.locator('h2').innerText(), name);
  assert.equal(await page.title(), `${name} · Shared text`);
  // The parser drops the line feed right after <pre>, and the browser sent the
  // text's line ends as CRLF, which the parser reads as line feeds again.
  assert.equal(await page.locator('pre').textContent(), `${content}\n`);
  assert.match(await page.locator('main').innerText(), /Save the link to this page !/);
  // Markup stayed text: no element came from it and no script ran.
  assert.equal(await page.locator('h2 *, pre *').count(), 0);
  assert.equal(await page.locator('body script').count(), 0);
  assert.equal(await page.evaluate(() => typeof window.pwned), 'undefined');

  // The index lists the post by date and id, without its name.
  await page.goto(`${base}/`);
  const cells = await page.locator('table td').allInnerTexts();
  assert.equal(cells.length, 2);
  assert.match(cells[0], /^\d\d\/\d\d\/\d{4}@\d\d:\d\d:\d\d$/);
  assert.equal(cells[1], id);
  assert.equal(await page.evaluate(() => typeof window.pwned), 'undefined');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the link shows as text and the copy buttons put the link and the exact text on the clipboard', perTest, async () => {
  const page = await openPage();
  await submitForm(page, { name, content });
  const href = await linkOf(page);
  const shown = page.locator('main code');
  assert.ok(await shown.isVisible());
  assert.equal(await shown.innerText(), href);
  // Shown once: the address that CSS adds for pages without scripts gives way.
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('main > a'), '::after').content), 'none');

  await page.click('button:text-is("Copy link")');
  await page.locator('[role=status]', { hasText: 'Copied.' }).waitFor();
  assert.equal(await clipboard(page), href);

  await page.goto(href);
  await page.click('button:text-is("Copy text")');
  await page.locator('[role=status]', { hasText: 'Copied.' }).waitFor();
  assert.equal(await clipboard(page), content);
  assert.equal(await page.evaluate(() => typeof window.pwned), 'undefined');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('without the clipboard API, as on a plain http address, the buttons still copy', perTest, async () => {
  const ctx = await browser.newContext({ permissions: ['clipboard-read', 'clipboard-write'] });
  await ctx.addInitScript(() => Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined }));
  const page = await openPage(ctx);
  await submitForm(page, { name: 'fallback', content: 'copied\twithout the API' });
  assert.equal(await page.evaluate(() => navigator.clipboard), undefined);
  await page.click('button:text-is("Copy link")');
  await page.locator('[role=status]', { hasText: 'Copied.' }).waitFor();
  const reader = await openPage();
  await reader.goto(`${base}/`);
  assert.equal(await clipboard(reader), await linkOf(page));
  await ctx.close();
  await reader.close();
});

test('without scripts the form posts, and the "Post saved" page shows the address of its link', perTest, async () => {
  const ctx = await browser.newContext({ javaScriptEnabled: false, viewport: sizes.desktop });
  const page = await openPage(ctx);
  await submitForm(page, { name: 'no scripts', content: 'plain' });
  const href = await linkOf(page);
  const after = await page.evaluate(() => getComputedStyle(document.querySelector('main > a'), '::after').content);
  assert.equal(after, JSON.stringify(href));
  assert.equal(await page.locator('main button').count(), 0);
  await page.screenshot({ path: join(shots, 'saved-desktop-light-noscript.png'), fullPage: true });
  await Promise.all([page.waitForURL(href), page.locator('main > a').click()]);
  assert.equal(await page.locator('pre').textContent(), 'plain\n');
  await ctx.close();
});

test('an empty field is not sent, nor a form over the body limit, which the page counts as the browser sends it', perTest, async () => {
  const page = await openPage();
  await page.goto(`${base}/`);
  assert.equal(await submitSends(page), false, 'both fields empty');
  await page.fill('#name', 'someone');
  assert.equal(await submitSends(page), false, 'text empty');
  await page.fill('#name', '');
  await page.fill('#content', 'words');
  assert.equal(await submitSends(page), false, 'name empty');

  // As sent, "name=n&content=" takes 15 bytes, each "line é\n" 17 ("line+%C3%A9%0D%0A"), each "a" one.
  const atLimit = `${'line é\n'.repeat(1000)}${'a'.repeat(limit - 15 - 17000)}`;
  await page.fill('#name', 'n');
  await setValue(page, '#content', `${atLimit}a`);
  assert.match(await page.locator('#used').innerText(), /^1,024,001 of 1,024,000 bytes used\.$/);
  assert.equal(await submitSends(page), false, 'one byte over the limit');
  await setValue(page, '#content', atLimit);
  assert.match(await page.locator('#used').innerText(), /^1,024,000 of 1,024,000 bytes used\.$/);
  const posted = page.waitForResponse((r) => r.request().method() === 'POST');
  await page.click('button[type=submit]');
  const answer = await posted;
  assert.equal(answer.status(), 200);
  assert.equal(answer.request().postDataBuffer().length, limit);
  // The click returns once the answer's page is committed. A page closed in
  // that moment, before the new page has loaded, is sometimes never closed by
  // the browser (Target.closeTarget says success, no detach ever follows), and
  // page.close() waits for it without end.
  await page.waitForLoadState();
  assert.equal(await page.title(), 'Post saved');
  await page.close();
});

test('every page at both sizes in both schemes: screenshots, no axe violations, nothing from elsewhere', perTest, async () => {
  const page = await openPage();
  await submitForm(page, {
    name: 'Deploy notes',
    content: '#!/bin/sh\n# Rolls the service out to one host.\nset -eu\nfor host in "$@"; do\n\tif ping -c1 "$host" >/dev/null; then\n\t\tscp tolvek "$host":/usr/bin/\n\tfi\ndone\n<script>alert("shown, not run")</script>\n',
  });
  const saved = await linkOf(page);
  const pages = [
    ['saved', null],
    ['view', saved],
    ['index', `${base}/`],
  ];
  const problems = [];
  const backgrounds = {};
  for (const [kind, url] of pages) {
    if (url) await page.goto(url);
    if (kind === 'index') {
      await page.fill('#name', 'Shopping list');
      await page.fill('#content', 'Milk\nBread\n\tfor the weekend: 2 loaves\nCoffee ☕');
    }
    for (const [size, viewport] of Object.entries(sizes)) {
      for (const scheme of schemes) {
        const where = `${kind} at ${size} size in the ${scheme} scheme`;
        await page.setViewportSize(viewport);
        await page.emulateMedia({ colorScheme: scheme });
        await page.screenshot({ path: join(shots, `${kind}-${size}-${scheme}.png`), fullPage: true });
        for (const v of await axeViolations(page)) problems.push(`${where}: ${v}`);
        const layout = await page.evaluate(() => ({
          overflow: document.documentElement.scrollWidth - window.innerWidth,
          box: Math.round(document.querySelector('pre, textarea, main > .copy')?.getBoundingClientRect().width ?? 0),
          tabs: getComputedStyle(document.querySelector('pre, textarea') ?? document.body).tabSize,
          background: getComputedStyle(document.body).backgroundColor,
        }));
        if (layout.overflow > 0) problems.push(`${where}: ${layout.overflow} px wider than the screen`);
        // The text box takes the width of the screen less the margins (and, on
        // a desktop's index, the column of posts).
        const wanted = kind === 'index' && size === 'desktop' ? 800 : (viewport.width - 48) * 0.95;
        if (layout.box < wanted) problems.push(`${where}: main box ${layout.box} px wide, wanted ${wanted} or more`);
        if (kind !== 'saved' && layout.tabs !== '4') problems.push(`${where}: tab-size ${layout.tabs}`);
        (backgrounds[scheme] ??= new Set()).add(layout.background);
      }
    }
  }
  assert.deepEqual(problems, []);
  // One background per scheme, and the two differ.
  assert.equal(backgrounds.light.size, 1);
  assert.equal(backgrounds.dark.size, 1);
  assert.notDeepEqual([...backgrounds.light], [...backgrounds.dark]);
  assert.deepEqual(page.requested.filter((u) => !u.startsWith(`${base}/`)), []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a wrong password shows the failure sentence and nothing of the post', perTest, async () => {
  const page = await openPage();
  await submitForm(page, { name: 'someone', content: 'private words' });
  const href = await linkOf(page);
  const wrong = href.replace(/\/([A-Za-z0-9]{64})$/, (_, pw) => `/${pw[0] === 'A' ? 'B' : 'A'}${pw.slice(1)}`);
  await page.goto(wrong);
  assert.equal(await page.locator('body').innerText(), 'Could not decrypt your post.');
  await page.close();
});
