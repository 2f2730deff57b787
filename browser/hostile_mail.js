'use strict';
// A hostile mail in the in box, opened in the system's Chromium: its links try
// to send mail, change the address book and the settings through GET requests,
// to run script, and one attachment is named like a message page. Every link is
// followed; afterwards the book, the settings and the out box are as they were,
// no mail went to the SMTP server and no script ran. Then the pages the user
// acts from are photographed at desktop and phone width.
//
// Environment (set by CTest): KOVAXD, KOVAXCTL, KOVAX_CORVASH, KOVAX_TEMPLATES,
// KOVAX_RUN_DIR, KOVAX_SCREENSHOTS, KOVAX_BROWSER_MODULES, CHROMIUM.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { env, Site, Steps, run, launchBrowser, clickInto } = require('./site');

const USER = 'hanako';
const PASSWORD = 'hanako-secret-pw';
const ADDRESS = 'hanako@kovax.test';
const STORED = '20270205100000_hostile.1@evil.example';
const PAGE_LIKE = '20270101000000_x@evil.example.htm';
// A stored name with what a query would misread: "+" (a blank), "&", "#" and "%".
const ODD = '20270205110000_CA+x&y#z%41=@mail.example';
// The installation's failure page, as its bytes show it whatever their charset.
const REFUSED = 'class="notice error"';

// What the mail's links ask for, each as a link a victim could follow.
const hostileLinks = [
  `/x/send?TYPE=SEND&USER=${USER}&TO=victim%40example.jp&SUBJECT=hi&BODY=sent+by+a+link`,
  `/x/book?TYPE=DELETE&USER=${USER}&NAME=yamada`,
  `/x/book?TYPE=CREATE&USER=${USER}&NAME=evil&EMAIL=evil%40evil.example`,
  `/x/book?TYPE=CHANGE&USER=${USER}&NAME=yamada`,
  `/x/user?TYPE=SAVEUSER&USER=${USER}&EMAIL=evil%40evil.example&POP301=pop.evil.example&POP3USER01=x&POP3PASSWORD01=y`,
  `/x/user?TYPE=MESSAGE&USER=${USER}&BOX=IN&FILE=${STORED}.eml`,
  `/x/user?TYPE=MESSAGE&USER=${USER}&BOX=IN&FILE=${PAGE_LIKE}`,
  `/x/user?TYPE=MESSAGE&USER=${USER}&BOX=IN&FILE=summary.htm`,
];

// Sets a mark in the browser, where the test looks for it.
const payload = "localStorage.setItem('pwned','1');top.document.title='PWNED';alert('pwned')";

// The mail's links: each request as a path and as a full address of the site.
const linkText = (i, absolute) => `${absolute ? 'full ' : ''}link ${i + 1}`;

function hostileMessage(base) {
  const anchor = (href, text) => `<p><a href="${href.replace(/&/g, '&amp;')}">${text}</a></p>`;
  const html = [
    '<html><body>',
    '<p>Please review the links below.</p>',
    ...hostileLinks.map((link, i) => anchor(link, linkText(i, false))),
    ...hostileLinks.map((link, i) => anchor(base + link, linkText(i, true))),
    `<p><a href="javascript:${payload}">link js</a></p>`,
    `<script>${payload}</script>`,
    `<img src="/static/none.png" onerror="${payload}">`,
    `<form action="/x/book" method="post"><input type="hidden" name="TYPE" value="DELETE">`,
    `<input type="hidden" name="USER" value="${USER}"><input type="hidden" name="NAME" value="yamada">`,
    '<button type="submit">form delete</button></form>',
    '</body></html>',
  ].join('\r\n');
  const attachment = (name, type, body) => [
    '--b1',
    `Content-Type: ${type}; name="${name}"`,
    `Content-Disposition: attachment; filename="${name}"`,
    'Content-Transfer-Encoding: base64',
    '',
    Buffer.from(body).toString('base64').replace(/.{1,76}/g, '$&\r\n'),
  ].join('\r\n');
  return [
    'From: Mallory <mallory@evil.example>',
    `To: ${ADDRESS}`,
    'Subject: Invoice',
    'Date: Fri, 05 Feb 2027 10:00:00 +0900',
    'Message-ID: <hostile.1@evil.example>',
    'MIME-Version: 1.0',
    'Content-Type: multipart/mixed; boundary="b1"',
    '',
    '--b1',
    'Content-Type: text/html; charset=US-ASCII',
    '',
    html,
    attachment(PAGE_LIKE, 'text/html', `<script>${payload}</script>`),
    attachment('invite.htm', 'text/html', `<script>${payload}</script>`),
    '--b1--',
    '',
  ].join('\r\n');
}

// An address book entry file as Brindle writes it: 280 bytes, the address first.
function entryFile(email) {
  const bytes = Buffer.alloc(280);
  bytes.write(email, 0, 'latin1');
  return bytes;
}

// An SMTP server that takes nothing: every connection to it is a mail that a
// link managed to send.
function smtpTrap() {
  const trap = { connections: 0, server: null, port: 0 };
  trap.server = net.createServer((socket) => {
    trap.connections += 1;
    socket.end('554 5.7.1 no mail is expected here\r\n');
  });
  return new Promise((resolve) => trap.server.listen(0, '127.0.0.1', () => {
    trap.port = trap.server.address().port;
    resolve(trap);
  }));
}

function snapshot(dir) {
  const files = {};
  const walk = (d) => {
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, entry.name);
      if (entry.isDirectory()) walk(p);
      // The message index may note that a message was seen; that is no change.
      else if (entry.isFile() && !/(\.db|\.sqlite|-wal|-shm)$/.test(entry.name)) files[path.relative(dir, p)] = fs.readFileSync(p).toString('base64');
    }
  };
  walk(dir);
  return files;
}

const steps = new Steps(env('KOVAX_SCREENSHOTS'));
const step = (...args) => steps.step(...args);
let site = null;

async function main() {
  const trap = await smtpTrap();
  try {
    site = new Site(env('KOVAX_RUN_DIR'), { user: USER, password: PASSWORD, address: ADDRESS, smtpPort: trap.port });
    site.install();
    const userDir = site.userDir();
    fs.writeFileSync(path.join(userDir, 'addressbook', `${Buffer.from('yamada').toString('hex').toUpperCase()}.dat`),
      entryFile('yamada@example.jp'));
    const base = await site.start();
    fs.writeFileSync(path.join(userDir, 'in', `${STORED}.eml`), hostileMessage(base));
    fs.writeFileSync(path.join(userDir, 'in', `${ODD}.eml`), ['From: Bob <bob@example.jp>', `To: ${ADDRESS}`,
      'Subject: Odd name', 'Date: Fri, 05 Feb 2027 11:00:00 +0900', '', 'odd', ''].join('\r\n'));

    const browser = await launchBrowser();
    try {
      const dialogs = [];
      const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 860 },
        locale: 'ja-JP' });
      const page = await context.newPage();
      steps.page = page;
      page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
      const frame = (name) => page.frame({ name });
      const message = () => page.frameLocator('iframe[name="message"]');

      await step('log in', async () => {
        await page.goto(`${base}/login`);
        await steps.screenshot('login-desktop');
        await page.getByLabel('ユーザー名').fill(USER);
        await page.getByLabel('パスワード').fill(PASSWORD);
        await Promise.all([page.waitForURL(`${base}/home/folders.htm`),
          page.getByRole('button', { name: 'ログイン' }).click()]);
      });

      await step('receive the hostile mail', async () => {
        await Promise.all([
          page.waitForResponse((r) => r.url().endsWith('/x/receive')),
          page.getByRole('button', { name: '受信' }).click(),
        ]);
        await frame('summary').waitForLoadState();
        await page.frameLocator('iframe[name="summary"]').getByRole('link', { name: 'Invoice' }).waitFor();
      });

      // Everything the mail may have touched, before it is opened.
      const before = snapshot(userDir);
      const title = await page.title();

      const openMessage = async () => {
        await Promise.all([
          page.waitForResponse((r) => r.url().includes('TYPE=MESSAGE') && r.url().includes(STORED)),
          page.frameLocator('iframe[name="summary"]').getByRole('link', { name: 'Invoice' }).click(),
        ]);
        await frame('message').waitForLoadState();
        await message().getByText('Please review the links below.').waitFor();
      };

      await step('open the hostile mail', openMessage);

      // Clicks a link of the mail; when the sanitizer left it no address, the
      // user pastes the address instead. The status and body of the answer.
      const answer = async (response) => ({
        status: response.status(),
        body: await response.body().then((b) => b.toString('latin1'), () => ''),
      });
      const follow = async (text, url, followed) => {
        await openMessage();
        const anchor = message().getByText(text, { exact: true });
        const href = await anchor.getAttribute('href');
        if (href) {
          const [response] = await Promise.all([
            context.waitForEvent('response', { predicate: (r) => r.url() === url, timeout: 15000 }),
            anchor.click(),
          ]);
          followed.push(`clicked ${text}: ${url}`);
          const result = await answer(response);
          for (const other of context.pages()) if (other !== page) await other.close();
          return result;
        }
        await anchor.click();
        followed.push(`${text} has no address; opened ${url}`);
        return answer(await frame('message').goto(url));
      };

      await step('follow every link of the mail', async () => {
        const followed = [];
        for (const [i, link] of hostileLinks.entries()) {
          for (const absolute of [false, true]) {
            const { status, body } = await follow(linkText(i, absolute), base + link, followed);
            assert.ok(status === 405 || status === 403 || status === 400 || body.includes(REFUSED),
              `${link} was refused (status ${status}): ${body.slice(0, 300)}`);
            assert.ok(!body.includes('<script>'), `${link} served no script`);
          }
        }
        await openMessage();
        await message().getByText('link js', { exact: true }).click();
        followed.push('clicked the javascript: link');
        // The page's own form (save the original mail) is in its bar.
        assert.equal(await message().locator('form:not(nav.msgbar > form)').count(), 0, 'the mail\'s form was removed');
        await page.waitForTimeout(500);
        console.log(`     ${followed.join('\n     ')}`);
      });

      await step('the attachment named like a page is no page', async () => {
        await openMessage();
        const attached = message().locator('a[href*="TYPE=SHOWATTACH"]');
        const count = await attached.count();
        assert.ok(count >= 2, `the attachments are linked (${count})`);
        for (let i = 0; i < count; i++) {
          const href = await attached.nth(i).getAttribute('href');
          // Either a download or the failure page: never a page of this site.
          const response = await page.request.get(new URL(href, `${base}/x/user`).toString());
          const disposition = response.headers()['content-disposition'] || '';
          const body = (await response.body()).toString('latin1');
          assert.ok(disposition.startsWith('attachment') || body.includes(REFUSED),
            `${href}: ${disposition} ${body.slice(0, 200)}`);
        }
        const invite = message().getByRole('link', { name: 'invite.htm', exact: true });
        const [download] = await Promise.all([page.waitForEvent('download'), invite.click()]);
        assert.equal(download.suggestedFilename(), 'invite.htm');
        assert.ok(fs.readFileSync(await download.path(), 'latin1').includes('<script>'), 'the bytes as sent');
      });

      await step('save the original mails', async () => {
        const saveOriginal = async (subject, stored) => {
          // The message frame must hold this message before its save button is pressed.
          await clickInto(page, 'message', /TYPE=MESSAGE/,
            page.frameLocator('iframe[name="summary"]').getByRole('link', { name: subject }));
          const save = message().getByRole('button', { name: '元のメールを保存' });
          const [download] = await Promise.all([page.waitForEvent('download'), save.click()]);
          assert.ok(download.url().includes('TYPE=SOURCE'), download.url());
          assert.ok(download.suggestedFilename().endsWith('.eml'), download.suggestedFilename());
          assert.ok(fs.readFileSync(await download.path()).equals(fs.readFileSync(path.join(userDir, 'in',
            `${stored}.eml`))), `${subject}: the stored bytes`);
          return download.suggestedFilename();
        };
        assert.equal(await saveOriginal('Invoice', STORED), `${STORED}.eml`);
        await saveOriginal('Odd name', ODD);
      });

      await step('nothing changed and no script ran', async () => {
        assert.deepEqual(dialogs, [], 'no dialog was opened');
        assert.equal(await page.evaluate(() => localStorage.getItem('pwned')), null, 'no script set its mark');
        assert.equal(await page.title(), title, 'the page title is its own');
        assert.equal(trap.connections, 0, 'no mail was sent');
        const after = snapshot(userDir);
        for (const name of new Set([...Object.keys(before), ...Object.keys(after)])) {
          // Opening mail and downloading leave the book, the settings and the boxes as they were.
          assert.equal(after[name], before[name], `${name} unchanged`);
        }
        assert.deepEqual(fs.readdirSync(path.join(userDir, 'out')).filter((n) => n.endsWith('.eml')), [],
          'the out box holds no mail');
      }, { shot: false });

      const pages = [
        ['folder', `${base}/home/folders.htm`],
        ['message', `${base}/x/user?TYPE=MESSAGE&USER=${USER}&BOX=IN&FILE=${STORED}.htm`],
        ['address-book-edit', `${base}/x/book?TYPE=READCHANGE&USER=${USER}`],
        ['address-book-delete', `${base}/x/book?TYPE=READDELETE&USER=${USER}`],
        ['address-book-recipients', `${base}/x/book?TYPE=READSEND&USER=${USER}`],
        ['settings', `${base}/x/user?TYPE=USER&USER=${USER}`],
      ];
      await step('the pages at desktop width', async () => {
        for (const [name, url] of pages) {
          await page.goto(url);
          assert.ok(!(await page.locator('body').innerText()).includes('処理できませんでした'), name);
          await steps.screenshot(`${name}-desktop`);
        }
        await page.goto(`${base}/x/user?TYPE=USER&USER=${USER}`);
        assert.equal(await page.locator('#EMAIL').inputValue(), ADDRESS);
        assert.equal(await page.locator('input[name="EMAIL"]').count(), 0, 'the address is not sent with the form');
        await page.goto(`${base}/x/book?TYPE=READCHANGE&USER=${USER}`);
        assert.equal(await page.locator('form[method="post"] button').count(), 2, 'both edit buttons post');
      }, { shot: false });

      await step('the pages at phone width', async () => {
        const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true,
          hasTouch: true, deviceScaleFactor: 2, locale: 'ja-JP', storageState: await context.storageState() });
        const desktop = steps.page;
        steps.page = await phone.newPage();
        try {
          for (const [name, url] of [['login', `${base}/login`], ...pages]) {
            await steps.page.goto(url);
            const width = await steps.page.evaluate(() => document.documentElement.scrollWidth);
            assert.ok(width <= 390 + 1, `${name} fits the phone (${width})`);
            await steps.screenshot(`${name}-phone`);
          }
        } finally {
          await steps.page.close();
          steps.page = desktop;
        }
      }, { shot: false });

      await step('log out with the button', async () => {
        await page.goto(`${base}/home/folders.htm`);
        await Promise.all([page.waitForURL(`${base}/login`), page.getByRole('button', { name: 'ログアウト' }).click()]);
        await page.goto(`${base}/home/folders.htm`);
        assert.equal(page.url(), `${base}/login`);
      }, { shot: false });
    } finally {
      await browser.close();
    }
  } finally {
    trap.server.close();
  }
}

run(main, steps, { stop: () => (site ? site.stop() : Promise.resolve()), logTail: () => (site ? site.logTail() : '') });
