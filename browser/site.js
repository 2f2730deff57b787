'use strict';
// What the browser tests share: the environment CTest gives them, an
// installation made with kovaxctl, kovaxd started on a free loopback port, and
// named steps that take a screenshot each. A failed step ends the run with its
// name and a non-zero status.

const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through ctest`);
  return value;
};

const { chromium } = require(path.join(env('KOVAX_BROWSER_MODULES'), 'playwright-core'));

// An installation in `runDir`, as an administrator makes one: the configuration
// and trees, then `user` with the templates. `smtpPort` is where the sending
// program delivers.
class Site {
  constructor(runDir, { user, password, address, smtpPort }) {
    this.runDir = runDir;
    this.user = user;
    this.password = password;
    this.address = address;
    this.smtpPort = smtpPort;
    this.configDir = path.join(runDir, 'etc');
    this.dataDir = path.join(runDir, 'data');
    this.htmlDir = path.join(runDir, 'www');
    this.server = null;
    this.base = null;
  }

  kovaxctl(args, input = '') {
    return childProcess.execFileSync(env('KOVAXCTL'),
      ['--config', this.configDir, '--templates', env('KOVAX_TEMPLATES'), ...args],
      { input, stdio: ['pipe', 'pipe', 'pipe'] });
  }

  install() {
    fs.rmSync(this.runDir, { recursive: true, force: true });
    fs.mkdirSync(path.join(this.runDir, 'tmp'), { recursive: true });
    this.kovaxctl(['init', '--data', this.dataDir, '--html', this.htmlDir, '--listen', '127.0.0.1:0',
      '--smtp-server', '127.0.0.1', '--smtp-port', String(this.smtpPort), '--sender', env('KOVAX_CORVASH'),
      '--fetch-allow', '127.0.0.1']);
    this.kovaxctl(['useradd', this.user, '--password-stdin', '--email', this.address, '--quota', '100'],
      `${this.password}\n`);
  }

  check() {
    try {
      this.kovaxctl(['check']);
    } catch (error) {
      throw new Error(`kovaxctl check found problems:\n${error.stdout}${error.stderr}`);
    }
  }

  // The user's data directory (PATH/USER/HexName(user); user names here are ASCII).
  userDir() {
    return path.join(this.dataDir, 'USER', Buffer.from(this.user.toLowerCase()).toString('hex').toUpperCase());
  }

  // Adds lines to KOVAX.INI; the extensions read their settings on each request.
  appendConfig(text) {
    fs.appendFileSync(path.join(this.configDir, 'KOVAX.INI'), text);
  }

  start() {
    const log = path.join(this.runDir, 'kovaxd.log');
    const out = fs.openSync(log, 'w');
    this.server = childProcess.spawn(env('KOVAXD'), ['--config', this.configDir], {
      stdio: ['ignore', out, out],
      env: { ...process.env, TMPDIR: path.join(this.runDir, 'tmp') },
    });
    fs.closeSync(out);
    const deadline = Date.now() + 15000;
    return new Promise((resolve, reject) => {
      const poll = () => {
        const match = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(fs.readFileSync(log, 'latin1'));
        if (match) {
          this.base = `http://127.0.0.1:${match[1]}`;
          return resolve(this.base);
        }
        if (this.server.exitCode !== null || Date.now() > deadline) {
          return reject(new Error(`kovaxd did not start: ${fs.readFileSync(log, 'latin1')}`));
        }
        setTimeout(poll, 50);
      };
      poll();
    });
  }

  stop() {
    const server = this.server;
    if (!server || server.exitCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(() => server.kill('SIGKILL'), 15000);
      server.once('exit', () => { clearTimeout(timer); resolve(); });
      server.kill('SIGTERM');
    });
  }

  logTail() {
    const log = path.join(this.runDir, 'kovaxd.log');
    return fs.existsSync(log) ? fs.readFileSync(log, 'latin1').slice(-3000) : '';
  }
}

// Named steps with a screenshot of `steps.page` after each, numbered in order.
class Steps {
  constructor(screenDir) {
    this.screenDir = screenDir;
    this.current = 'set up';
    this.shots = 0;
    this.page = null;
    fs.mkdirSync(screenDir, { recursive: true });
    for (const old of fs.readdirSync(screenDir)) fs.rmSync(path.join(screenDir, old));
  }

  async screenshot(name) {
    const file = path.join(this.screenDir, `${String(++this.shots).padStart(2, '0')}-${name}.png`);
    await this.page.screenshot({ path: file, fullPage: true });
  }

  async step(name, action, { shot = true } = {}) {
    this.current = name;
    const started = Date.now();
    await action();
    if (shot) await this.screenshot(name.replace(/[^a-z0-9]+/gi, '-').toLowerCase());
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  }
}

// Runs `main`, then `cleanup`; a failure names the step it happened in.
function run(main, steps, site) {
  main().then(
    () => console.log(`all steps passed; screenshots in ${steps.screenDir}`),
    (error) => {
      console.error(`FAILED step "${steps.current}": ${error.stack || error}`);
      const tail = site.logTail();
      if (tail) console.error(`kovaxd log (tail):\n${tail}`);
      process.exitCode = 1;
    },
  ).finally(() => site.stop());
}

// Clicks a link or button of `page` or one of its frames and waits until the
// `target` frame has loaded the page it leads to (a URL matching `url`).
async function clickInto(page, target, url, locator) {
  const into = page.frame({ name: target });
  await Promise.all([
    page.waitForEvent('framenavigated', { predicate: (f) => f === into && url.test(f.url()), timeout: 60000 }),
    locator.click(),
  ]);
  await into.waitForLoadState('load');
}

// Waits at most 30 s for one more file than `before` in the Maildir folder
// `dir`, and returns the path of the newest.
async function waitForDelivery(dir, before) {
  const deadline = Date.now() + 30000;
  let files = fs.readdirSync(dir);
  while (files.length === before && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    files = fs.readdirSync(dir);
  }
  if (files.length !== before + 1) throw new Error(`Postfix delivered ${files.length - before} mails, not one`);
  return files.map((name) => path.join(dir, name))
    .sort((a, b) => fs.statSync(a).mtimeMs - fs.statSync(b).mtimeMs).pop();
}

// Logs `user` in from the login page; the frameset of the folder page follows.
async function logIn(page, base, user, password) {
  await page.goto(`${base}/login`);
  await page.getByLabel('ユーザー名').fill(user);
  await page.getByLabel('パスワード').fill(password);
  await Promise.all([page.waitForURL(`${base}/home/folders.htm`),
    page.getByRole('button', { name: 'ログイン' }).click()]);
}

// The bar's receive button; with no POP3 account set it only builds the in
// box's message pages from what lies in it.
const receive = (page) => clickInto(page, 'summary', /\/x\/receive$/, page.getByRole('button', { name: '受信' }));

// A desktop page in Japanese whose steps take their screenshots of it.
async function openPage(browser, steps, { height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height }, locale: 'ja-JP' });
  steps.page = await context.newPage();
  return steps.page;
}

// Mail put straight into a box, as the POP3 retrieval stores it: the file is
// named by the date key and the Message-ID.
const pad = (n, width = 2) => String(n).padStart(width, '0');
const dateKey = (d) => `${d.getUTCFullYear()}${pad(d.getUTCMonth() + 1)}${pad(d.getUTCDate())}` +
  `${pad(d.getUTCHours())}${pad(d.getUTCMinutes())}${pad(d.getUTCSeconds())}`;
const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const rfcDate = (d) => `${DAYS[d.getUTCDay()]}, ${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]} ${d.getUTCFullYear()} ` +
  `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())} +0000`;
// A Japanese text as an encoded word (RFC 2047), as mailers send it.
const encoded = (text) => `=?UTF-8?B?${Buffer.from(text).toString('base64')}?=`;

// A plain UTF-8 text mail to `to`; `headers` go after the Message-ID.
function textMail({ from, to, subject, when, id, headers = [] }) {
  return [
    `From: ${from}`,
    `To: ${to}`,
    `Subject: ${/^[\x20-\x7e]*$/.test(subject) ? subject : encoded(subject)}`,
    `Date: ${rfcDate(when)}`,
    `Message-ID: <${id}>`,
    ...headers,
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=UTF-8',
    'Content-Transfer-Encoding: 8bit',
    '',
    `Body of ${subject}.`,
    '',
  ].join('\r\n');
}

const putTextMail = (box, mail) =>
  fs.writeFileSync(path.join(box, `${dateKey(mail.when)}_${mail.id}.eml`), textMail(mail));

const launchBrowser = () => chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox'] });

module.exports = {
  env, Site, Steps, run, launchBrowser, openPage, logIn, receive, clickInto, waitForDelivery, pad, putTextMail,
};
