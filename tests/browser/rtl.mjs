// Drives a real browser through the example templates for what is not about
// one language: right-to-left and mixed texts laid out line by line in their
// own direction (the form's fields and a post's page), the heading of each page
// built on header.html, the wrap switch of a post's page, and the operator's
// contact once it is filled in. Every page is screenshot into
// build/browser-screenshots/ (rtl-*, wrap-*, heading-*, contact-*) and checked
// with axe.
//
//   node rtl.mjs /path/to/tolvek        (or TOLVEK_BINARY=/path/to/tolvek)
//   SCREENSHOTS=/some/dir node rtl.mjs ...
//
// The service is started in a fresh directory holding the example templates;
// it listens on the fixed port 8080, so nothing else may hold that port.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, rmSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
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
const templates = ['index.html', 'header.html'];

// Each test gets a minute; the whole file four. A hung browser or service
// fails the run instead of holding it.
const perTest = { timeout: 60_000 };
const fileTimer = setTimeout(() => {
  console.error('rtl.mjs: the file took more than 240 s');
  process.exit(1);
}, 240_000);
fileTimer.unref();

// Lines of a mixed text: each must line up with the direction of its own first
// strong letter, whatever the lines around it are.
const mixedLines = [
  ['שלום עולם! זו שורה בעברית, עם מספר 2027 באמצע.', 'rtl'],
  ['This line is English, with one word in עברית inside it.', 'ltr'],
  ['مرحبا بالعالم، هذا سطر بالعربية.', 'rtl'],
  ['tolvek הוא שירות: the first strong letter is Latin, so this line runs left to right.', 'ltr'],
  ['\t(123) ״ציטוט״ בסוגריים אחרי טאב ומספרים', 'rtl'],
];
const mixedText = mixedLines.map(([line]) => line).join('\n');
const rtlName = 'רשימת קניות לשבת';

const sizes = { desktop: { width: 1280, height: 900 }, phone: { width: 390, height: 844 } };
const schemes = ['light', 'dark'];

let work;
let server;
let serverExit;
let browser;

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

async function openPage(options = {}) {
  const ctx = await browser.newContext({ viewport: sizes.desktop, ...options });
  const page = await ctx.newPage();
  page.errors = [];
  page.requested = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('request', (r) => page.requested.push(r.url()));
  page.done = async () => {
    assert.deepEqual(page.errors, [], 'no script error on the page');
    assert.deepEqual(page.requested.filter((u) => !u.startsWith(`${base}/`)), [], 'nothing loaded from elsewhere');
    await ctx.close();
  };
  return page;
}

// Posts through the form and returns the link of the "Post saved" page.
async function submitForm(page, fields) {
  await page.goto(`${base}/`);
  await page.fill('#name', fields.name);
  await page.fill('#content', fields.content);
  const posted = page.waitForResponse((r) => r.request().method() === 'POST' && r.url() === `${base}/`);
  await page.click('button[type=submit]');
  assert.equal((await posted).status(), 200);
  await page.waitForLoadState();
  return page.locator('main > a[href*="/decrypt/"]').getAttribute('href');
}

async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations.map((v) => `${v.id}: ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

// Screenshots the page at both sizes in both schemes and gathers axe's findings.
async function everyLook(page, name) {
  const problems = [];
  for (const [size, viewport] of Object.entries(sizes)) {
    for (const scheme of schemes) {
      await page.setViewportSize(viewport);
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `${name}-${size}-${scheme}.png`), fullPage: true });
      for (const v of await axeViolations(page)) problems.push(`${name} at ${size} size, ${scheme}: ${v}`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      if (overflow > 0) problems.push(`${name} at ${size} size: ${overflow} px wider than the screen`);
    }
  }
  await page.setViewportSize(sizes.desktop);
  await page.emulateMedia({ colorScheme: 'light' });
  return problems;
}

// Where each line of the post's <pre> lies against the box's content edges:
// the gap on its left and on its right, in pixels, and its resolved direction.
const preLines = (page) => page.evaluate(() => {
  const pre = document.querySelector('main > pre');
  const style = getComputedStyle(pre);
  const box = pre.getBoundingClientRect();
  const left = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
  const right = box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
  const node = pre.firstChild;
  const lines = [];
  let start = 0;
  for (const line of node.data.split('\n')) {
    if (line.length > 0) {
      const range = document.createRange();
      range.setStart(node, start);
      range.setEnd(node, start + line.length);
      // A line that wraps fills its first rows from edge to edge: its last row
      // shows which edge it is set against.
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      const lastTop = Math.max(...rects.map((r) => Math.round(r.top)));
      const last = rects.filter((r) => Math.round(r.top) === lastTop);
      lines.push({
        line,
        rows: new Set(rects.map((r) => Math.round(r.top))).size,
        leftGap: Math.round(Math.min(...last.map((r) => r.left)) - left),
        rightGap: Math.round(right - Math.max(...last.map((r) => r.right))),
      });
    }
    start += line.length + 1;
  }
  return { lines, unicodeBidi: style.unicodeBidi };
});

// The heading that shows: hidden parts of the <h1> are not in innerText.
const heading = (page) => page.locator('header h1').innerText();

before(async () => {
  assert.ok(binary && existsSync(binary), `no service binary at ${binary}; pass it as the first argument`);
  assert.equal(await portAnswers(), false, 'port 8080 is already taken; stop whatever listens there');
  work = mkdtempSync(join(tmpdir(), 'tolvek-browser-rtl-'));
  mkdirSync(join(work, 'Files'));
  for (const f of templates) copyFileSync(join(source, 'examples', 'Files', f), join(work, 'Files', f));
  mkdirSync(shots, { recursive: true });
  server = spawn(binary, [], { cwd: work, stdio: ['ignore', 'inherit', 'inherit'] });
  server.once('exit', (code, signal) => { serverExit = `status ${code}, signal ${signal}`; });
  process.once('exit', () => { if (!serverExit) server.kill('SIGKILL'); });
  await waitForServer();
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server && !serverExit) {
    const exited = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await exited;
  }
  if (work) rmSync(work, { recursive: true, force: true });
  console.log(`# screenshots in ${shots}`);
});

test('a mixed right-to-left post: every line takes its own direction, in the form and on the post\'s page', perTest, async () => {
  const page = await openPage();
  await page.goto(`${base}/`);
  await page.fill('#name', rtlName);
  await page.fill('#content', mixedText);
  // The fields follow their first strong letter, and the text box each paragraph's own.
  const fields = await page.evaluate(() => ['name', 'content'].map((id) => {
    const field = document.getElementById(id);
    return `${field.getAttribute('dir')} ${field.matches(':dir(rtl)') ? 'rtl' : 'ltr'} ${getComputedStyle(field).unicodeBidi}`;
  }));
  assert.deepEqual(fields, ['auto rtl plaintext', 'auto rtl plaintext']);
  await page.fill('#name', 'English first');
  assert.equal(await page.locator('#name').evaluate((f) => (f.matches(':dir(rtl)') ? 'rtl' : 'ltr')), 'ltr');
  await page.fill('#name', rtlName);
  const problems = await everyLook(page, 'rtl-index');

  const posted = page.waitForResponse((r) => r.request().method() === 'POST');
  await page.click('button[type=submit]');
  assert.equal((await posted).status(), 200);
  await page.waitForLoadState();
  const href = await page.locator('main > a[href*="/decrypt/"]').getAttribute('href');
  await page.goto(href);

  assert.equal(await page.locator('h2').innerText(), rtlName);
  assert.equal(await page.locator('main > pre').textContent(), `${mixedText}\n`);
  for (const [size, viewport] of Object.entries(sizes)) {
    await page.setViewportSize(viewport);
    const { lines, unicodeBidi } = await preLines(page);
    assert.equal(unicodeBidi, 'plaintext');
    assert.equal(lines.length, mixedLines.length);
    let placed = 0;
    mixedLines.forEach(([, direction], i) => {
      const { line, leftGap, rightGap } = lines[i];
      // A last row that fills the width shows no edge.
      if (leftGap <= 4 && rightGap <= 4) return;
      const [near, far] = direction === 'rtl' ? [rightGap, leftGap] : [leftGap, rightGap];
      assert.ok(Math.abs(near) <= 1 && far > 4, `${size}: line ${i + 1} "${line}" should start at the ${direction === 'rtl' ? 'right' : 'left'} edge: left gap ${leftGap} px, right gap ${rightGap} px`);
      placed += 1;
    });
    assert.ok(placed >= 4, `${size}: only ${placed} lines could be placed: ${JSON.stringify(lines)}`);
  }
  // The name sits at the right, as Hebrew does.
  const name = await page.locator('h2').evaluate((h2) => {
    const range = document.createRange();
    range.selectNodeContents(h2);
    const text = range.getBoundingClientRect();
    const box = h2.getBoundingClientRect();
    return { left: Math.round(text.left - box.left), right: Math.round(box.right - text.right) };
  });
  assert.ok(name.right <= 1 && name.left > 100, `the name should sit at the right: ${JSON.stringify(name)}`);
  problems.push(...(await everyLook(page, 'rtl-view')));
  assert.deepEqual(problems, []);
  await page.done();
});

test('each page built on header.html has its own heading, with and without scripts', perTest, async () => {
  for (const javaScriptEnabled of [true, false]) {
    const page = await openPage({ javaScriptEnabled });
    const how = javaScriptEnabled ? 'with scripts' : 'without scripts';
    const href = await submitForm(page, { name: 'headings', content: 'one line' });
    assert.equal(await heading(page), 'Post saved', `the "Post saved" page ${how}`);
    if (!javaScriptEnabled) await page.screenshot({ path: join(shots, 'heading-saved-desktop-light-noscript.png'), fullPage: true });
    await page.goto(href);
    assert.equal(await heading(page), 'Shared text', `a post's page ${how}`);
    await page.goto(`${base}/decrypt/1/nosuchpost`);
    assert.match(await page.locator('main').innerText(), /Does the post exist/);
    assert.equal(await heading(page), 'Shared text', `the page of a missing post ${how}`);
    if (javaScriptEnabled) {
      await page.goto(href.replace(/[A-Za-z0-9]{64}$/, 'A'.repeat(64)));
      assert.equal(await page.locator('body').innerText(), 'Could not decrypt your post.');
    }
    await page.done();
  }
});

test('the wrap switch: long lines wrap as before, unticked they scroll, and the choice is kept', perTest, async () => {
  const long = `${'0123456789abcdef'.repeat(30)}\nwords that are short enough to fit\n${'a long line of words that goes on and on '.repeat(8)}`;
  const page = await openPage();
  const href = await submitForm(page, { name: 'wide', content: long });
  assert.equal(await page.locator('#wrap').isVisible(), false, 'no switch on the "Post saved" page');
  await page.goto(href);
  const wrap = page.locator('main .copy #wrap');
  assert.ok(await wrap.isVisible(), 'the switch sits beside the copy button');
  assert.ok(await wrap.isChecked(), 'wrapped by default');
  const state = () => page.evaluate(() => {
    const pre = document.querySelector('main > pre');
    return {
      whiteSpace: getComputedStyle(pre).whiteSpace,
      scrolls: pre.scrollWidth > pre.clientWidth,
      pageOverflow: document.documentElement.scrollWidth - window.innerWidth,
      tabIndex: pre.getAttribute('tabindex'),
    };
  });
  assert.deepEqual(await state(), { whiteSpace: 'pre-wrap', scrolls: false, pageOverflow: 0, tabIndex: null });
  const problems = await everyLook(page, 'wrap-on');

  await page.getByLabel('Wrap long lines').uncheck();
  assert.deepEqual(await state(), { whiteSpace: 'pre', scrolls: true, pageOverflow: 0, tabIndex: '0' });
  problems.push(...(await everyLook(page, 'wrap-off')));
  assert.deepEqual(problems, []);
  // Copying still gives the text as it was posted, line ends as LF.
  await page.reload();
  assert.equal(await page.locator('#wrap').isChecked(), false, 'the choice is kept for the next visit');
  assert.equal((await state()).whiteSpace, 'pre');
  await page.getByLabel('Wrap long lines').check();
  assert.equal((await state()).whiteSpace, 'pre-wrap');
  await page.goto(`${base}/`);
  assert.equal(await page.locator('#wrap').count(), 0, 'the index page has no switch');
  await page.done();

  // Without scripts the switch is in the header and still works, by CSS alone.
  const plain = await openPage({ javaScriptEnabled: false });
  await plain.goto(href);
  assert.ok(await plain.locator('header #wrap').isVisible());
  await plain.getByLabel('Wrap long lines').uncheck();
  assert.equal(await plain.locator('main > pre').evaluate((pre) => getComputedStyle(pre).whiteSpace), 'pre');
  await plain.screenshot({ path: join(shots, 'wrap-off-desktop-light-noscript.png'), fullPage: true });
  await plain.done();
});

test('the operator\'s contact: hidden in the examples, at the foot of every page once filled in', perTest, async () => {
  const page = await openPage();
  const href = await submitForm(page, { name: 'contact', content: 'a post to report' });
  assert.equal(await page.locator('footer').isVisible(), false, 'the examples show no made-up address');

  // What the operator does: put in an address and delete "hidden", in both templates.
  const original = Object.fromEntries(templates.map((f) => [f, readFileSync(join(work, 'Files', f), 'utf8')]));
  try {
    for (const f of templates) {
      const marked = original[f].replace('<footer hidden>', '<footer>').replaceAll('your.domain', 'paste.example.net');
      assert.notEqual(marked, original[f], `${f} marks the place of the contact`);
      writeFileSync(join(work, 'Files', f), marked);
    }
    const problems = [];
    for (const [kind, url] of [['index', `${base}/`], ['view', href]]) {
      await page.goto(url);
      const foot = await page.evaluate(() => {
        const footer = document.querySelector('footer');
        return {
          below: footer.getBoundingClientRect().top >= document.querySelector('main').getBoundingClientRect().bottom,
          links: [...footer.querySelectorAll('a')].map((a) => a.getAttribute('href')),
        };
      });
      assert.ok(await page.locator('footer').isVisible(), `${kind}: the contact shows`);
      assert.ok(foot.below, `${kind}: the contact sits below the page's content`);
      assert.deepEqual(foot.links, ['mailto:operator@paste.example.net', 'mailto:abuse@paste.example.net?subject=Report%20a%20post']);
      problems.push(...(await everyLook(page, `contact-${kind}`)));
    }
    assert.deepEqual(problems, []);
  } finally {
    for (const f of templates) writeFileSync(join(work, 'Files', f), original[f]);
  }
  await page.done();
});
