'use strict';
// Everything a user does, in the system's Chromium: log in, receive, read a
// Japanese message and download its attachment, sort the summary, keep an
// address, write and send a Japanese mail with an attachment, find it in the out
// box and receive it back, save the settings, log out. The installation, kovaxd,
// the POP3 server (Dovecot, 127.0.0.1:110) and the SMTP server (Postfix,
// 127.0.0.1:2525) are real. Each step is named; a failed step ends the run with
// its name and a non-zero status. Screenshots of every page go to
// $KOVAX_SCREENSHOTS.
//
// Environment (set by CTest): KOVAXD, KOVAXCTL, KOVAX_CORVASH, KOVAX_TEMPLATES,
// KOVAX_RUN_DIR, KOVAX_SCREENSHOTS, KOVAX_DOVECOT_STATE, KOVAX_POSTFIX_STATE,
// KOVAX_BROWSER_MODULES (node_modules holding playwright-core), CHROMIUM, and
// KOVAX_CA_FILE, which kovaxd inherits to trust the POP3 server's certificate.

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { env, Site, Steps, run, launchBrowser, clickInto: clickIntoFrame, waitForDelivery } = require('./site');

const USER = 'hanako';
const PASSWORD = 'hanako-secret-pw';
const ADDRESS = 'hanako@kovax.test';
const MAIL_UID = 5000;  // owner of the test servers' Maildirs
const screenDir = env('KOVAX_SCREENSHOTS');
const dovecotMaildir = path.join(env('KOVAX_DOVECOT_STATE'), 'mail/testuser/Maildir');
const postfixNew = path.join(env('KOVAX_POSTFIX_STATE'), 'mail/testuser/Maildir/new');

// --- Mail as it arrives -------------------------------------------------------

function iso2022jp(text) {
  return childProcess.execFileSync('iconv', ['-f', 'UTF-8', '-t', 'ISO-2022-JP'], { input: text });
}
const encodedWord = (text) => `=?ISO-2022-JP?B?${iso2022jp(text).toString('base64')}?=`;
const base64Lines = (bytes) => bytes.toString('base64').replace(/.{1,76}/g, '$&\r\n');

// The Japanese message of the test, and two more for the sorting.
const received = {
  subject: '会議の資料',
  from: '千葉舞',
  bodyLines: ['山田様', '来週の会議の資料を添付します。', 'よろしくお願いします。'],
  attachmentName: '資料.pdf',
  attachment: crypto.randomBytes(70000),
};

function japaneseMessage() {
  const m = received;
  return [
    `From: ${encodedWord(m.from)} <chiba@example.jp>`,
    `To: ${ADDRESS}`,
    `Subject: ${encodedWord(m.subject)}`,
    'Date: Wed, 03 Feb 2027 10:00:00 +0900',
    'Message-ID: <meeting.1@example.jp>',
    'MIME-Version: 1.0',
    'Content-Type: multipart/mixed; boundary="b1"',
    '',
    '--b1',
    'Content-Type: text/plain; charset=ISO-2022-JP',
    'Content-Transfer-Encoding: 7bit',
    '',
    iso2022jp(m.bodyLines.join('\r\n')).toString('latin1'),
    '--b1',
    `Content-Type: application/pdf; name="${encodedWord(m.attachmentName)}"`,
    `Content-Disposition: attachment; filename="${encodedWord(m.attachmentName)}"`,
    'Content-Transfer-Encoding: base64',
    '',
    base64Lines(m.attachment) + '--b1--',
    '',
  ].join('\r\n');
}

function plainMessage(from, subject, date, id) {
  return [`From: ${from}`, `To: ${ADDRESS}`, `Subject: ${subject}`, `Date: ${date}`, `Message-ID: <${id}>`,
    '', 'Hello.', ''].join('\r\n');
}

let delivered = 0;
// Puts a message where Dovecot serves it, as its delivery would.
function deliverToDovecot(bytes) {
  const file = path.join(dovecotMaildir, 'new', `${Date.now()}.M${++delivered}P${process.pid}.kovax`);
  fs.writeFileSync(file, bytes);
  fs.chownSync(file, MAIL_UID, MAIL_UID);
}

function emptyDovecotMailbox() {
  for (const sub of ['cur', 'new', 'tmp']) {
    for (const name of fs.readdirSync(path.join(dovecotMaildir, sub))) fs.rmSync(path.join(dovecotMaildir, sub, name));
  }
  for (const name of fs.readdirSync(dovecotMaildir)) {
    if (name.startsWith('dovecot')) fs.rmSync(path.join(dovecotMaildir, name), { recursive: true });
  }
}

// --- The installation ---------------------------------------------------------

// An installation as an administrator makes one, with kovaxctl: the
// configuration and trees, a user with the templates, a POP3 account.
const site = new Site(env('KOVAX_RUN_DIR'), { user: USER, password: PASSWORD, address: ADDRESS, smtpPort: 2525 });

function install() {
  site.install();
  site.kovaxctl(['account', USER, '1', '--server', '127.0.0.1', '--user', 'testuser', '--password-stdin', '--delete'],
    'secret\n');
  site.check();
}

// --- Steps --------------------------------------------------------------------

const steps = new Steps(screenDir);
const step = (...args) => steps.step(...args);
const screenshot = (name) => steps.screenshot(name);
let page = null;
const setPage = (p) => { page = p; steps.page = p; };

const frame = (name) => page.frame({ name });
const frameLocator = (name) => page.frameLocator(`iframe[name="${name}"]`);

const clickInto = (target, url, locator) => clickIntoFrame(page, target, url, locator);

const summarySubjects = () => frameLocator('summary').locator('a[target="message"]').allTextContents();

async function readMessage(subject) {
  await clickInto('message', /TYPE=MESSAGE/, frameLocator('summary').getByRole('link', { name: subject, exact: true }));
  return frameLocator('message').locator('body').innerText();
}

// Downloads an attachment from the message pane; its name and bytes.
async function download(name) {
  const [file] = await Promise.all([
    page.waitForEvent('download'),
    frameLocator('message').getByRole('link', { name, exact: true }).click(),
  ]);
  return { name: file.suggestedFilename(), bytes: fs.readFileSync(await file.path()) };
}

async function main() {
  install();
  emptyDovecotMailbox();
  deliverToDovecot(japaneseMessage());
  deliverToDovecot(plainMessage('Aoki Ken <aoki@example.jp>', 'Lunch on Friday', 'Mon, 01 Feb 2027 12:00:00 +0900',
    'lunch.2@example.jp'));
  deliverToDovecot(plainMessage('Brown Lisa <lisa@example.com>', 'Agenda', 'Tue, 02 Feb 2027 09:30:00 +0900',
    'agenda.3@example.com'));
  const base = await site.start();

  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 860 },
      locale: 'ja-JP' });
    setPage(await context.newPage());

    await step('log in', async () => {
      await page.goto(`${base}/login`);
      assert.equal(await page.title(), 'ログイン - Kovax メール');
      await screenshot('login-page');
      await page.getByLabel('ユーザー名').fill(USER);
      await page.getByLabel('パスワード').fill(PASSWORD);
      await Promise.all([page.waitForURL(`${base}/home/folders.htm`), page.getByRole('button', { name: 'ログイン' }).click()]);
      await frame('summary').waitForLoadState();
      assert.match(await page.locator('.brand').innerText(), new RegExp(USER));
    });

    await step('receive', async () => {
      await clickInto('summary', /\/x\/receive$/, page.getByRole('button', { name: '受信' }));
      assert.deepEqual((await summarySubjects()).sort(), ['Agenda', 'Lunch on Friday', received.subject].sort());
    });

    await step('open a Japanese message', async () => {
      const text = await readMessage(received.subject);
      assert.match(text, new RegExp(received.subject));
      assert.match(text, new RegExp(received.from));
      for (const line of received.bodyLines) assert.ok(text.includes(line), `body line ${line} in ${text}`);
      assert.ok(text.includes(received.attachmentName), `attachment ${received.attachmentName} in ${text}`);
    });

    await step('download the attachment', async () => {
      const file = await download(received.attachmentName);
      assert.equal(file.name, received.attachmentName);
      assert.ok(file.bytes.equals(received.attachment), 'the downloaded bytes are the attachment');
    });

    await step('sort the summary', async () => {
      const folder = page.locator('.folders li').first();
      const orders = [
        ['件名順', /SORT=2/, ['Agenda', 'Lunch on Friday', received.subject]],
        ['差出人順', /SORT=1/, ['Lunch on Friday', 'Agenda', received.subject]],
        ['新しい順', /SORT=3&ORDER=1/, [received.subject, 'Agenda', 'Lunch on Friday']],
        ['古い順', /SORT=3&ORDER=0/, ['Lunch on Friday', 'Agenda', received.subject]],
      ];
      for (const [label, url, subjects] of orders) {
        await clickInto('summary', url, folder.getByRole('link', { name: label, exact: true }));
        assert.deepEqual(await summarySubjects(), subjects, label);
      }
      await clickInto('summary', /SORT=3&ORDER=1/, folder.getByRole('link', { name: '新しい順', exact: true }));
    });

    const contact = { name: '山田花子', address: 'testuser@kovax.test' };
    await step('create an address book entry', async () => {
      await clickInto('message', /TYPE=READSEND/, page.getByRole('link', { name: 'アドレス帳' }));
      const book = frameLocator('message');
      await clickInto('message', /TYPE=READCHANGE/, book.getByRole('link', { name: '登録・編集' }));
      await book.getByPlaceholder('名前 (例: 山田太郎)').fill(contact.name);
      await clickInto('message', /\/x\/book$/, book.getByRole('button', { name: '登録へ進む' }));
      assert.match(await book.locator('h3').innerText(), new RegExp(contact.name));
      await book.locator('input[name="EMAIL"]').fill(contact.address);
      await book.locator('input[name="COMPANY"]').fill('株式会社コヴァクス');
      await clickInto('message', /\/x\/book$/, book.getByRole('button', { name: '保存' }));
      assert.match(await book.locator('.notice').innerText(), /更新しました/);
    });

    await step('choose it as recipient', async () => {
      const book = frameLocator('message');
      await clickInto('message', /TYPE=READSEND/, book.getByRole('link', { name: '宛先を選ぶ' }));
      const list = await book.locator('.recipients').innerText();
      assert.ok(list.includes(`${contact.name}(${contact.address})`), list);
      await book.locator('input[name="TO0001"]').check();
      await clickInto('message', /\/x\/book$/, book.getByRole('button', { name: '宛先に設定して作成' }));
      assert.equal(await book.locator('input[name="TO"]').inputValue(), contact.address);
      assert.equal(await book.locator('input[name="CC"]').inputValue(), '');
    });

    const sent = {
      subject: 'お見積もりの件',
      bodyLines: ['山田様', 'お見積もりを添付いたします。', 'ご確認のほど、よろしくお願いいたします。'],
      attachmentName: '見積書.bin',
      attachment: crypto.randomBytes(50000),
    };
    const before = fs.readdirSync(postfixNew).length;
    await step('compose and send a Japanese mail with an attachment', async () => {
      const compose = frameLocator('message');
      // The account's own address is the identity chosen unless the user picks another.
      assert.equal(await compose.getByLabel('差出人').inputValue(), '0');
      await compose.getByLabel('件名').fill(sent.subject);
      await compose.getByLabel('本文').fill(sent.bodyLines.join('\n'));
      await compose.getByLabel('添付ファイル (省略可)').setInputFiles({ name: sent.attachmentName,
        mimeType: 'application/octet-stream', buffer: sent.attachment });
      await clickInto('message', /\/x\/send$/, compose.getByRole('button', { name: '送信' }));
      // Delivered: the answer is the out box summary.
      await compose.getByRole('link', { name: sent.subject, exact: true }).waitFor();
    });

    await step('see it in the out box', async () => {
      await clickInto('summary', /BOX=OUT$/, page.getByRole('link', { name: '送信済み', exact: true }));
      assert.deepEqual(await summarySubjects(), [sent.subject]);
      const text = await readMessage(sent.subject);
      for (const line of sent.bodyLines) assert.ok(text.includes(line), `body line ${line} in ${text}`);
      assert.ok(text.includes(sent.attachmentName), text);
    });

    await step('receive it back in the in box and read it', async () => {
      // Postfix delivers into its Maildir; Dovecot serves a Maildir of its own.
      const newest = await waitForDelivery(postfixNew, before);
      deliverToDovecot(fs.readFileSync(newest));

      await clickInto('summary', /\/x\/receive$/, page.getByRole('button', { name: '受信' }));
      assert.ok((await summarySubjects()).includes(sent.subject));
      const text = await readMessage(sent.subject);
      assert.match(text, new RegExp(sent.subject));
      for (const line of sent.bodyLines) assert.ok(text.includes(line), `body line ${line} in ${text}`);
      const file = await download(sent.attachmentName);
      assert.equal(file.name, sent.attachmentName);
      assert.ok(file.bytes.equals(sent.attachment), 'the attachment came back byte for byte');
    });

    await step('save settings', async () => {
      await clickInto('message', /TYPE=USER/, page.getByRole('link', { name: '設定' }));
      const settings = frameLocator('message');
      // The administrator set the address: shown, not sent with the form.
      assert.equal(await settings.locator('#EMAIL').inputValue(), ADDRESS);
      assert.equal(await settings.locator('input[name="EMAIL"]').count(), 0);
      assert.equal(await settings.locator('input[name="POP301"]').inputValue(), '127.0.0.1');
      assert.equal(await settings.locator('input[name="POP3PASSWORD01"]').inputValue(), '', 'no password shown');
      await clickInto('message', /\/x\/user$/, settings.getByRole('button', { name: '保存' }));
      assert.match(await settings.locator('body').innerText(), /Saved\./);
      // Where users may set it, the address is a field of the form.
      site.appendConfig('[SENDER]\nUSER_MAY_SET_ADDRESS=yes\n');
      await clickInto('message', /TYPE=USER/, page.getByRole('link', { name: '設定' }));
      await settings.locator('input[name="EMAIL"]').fill('hanako.yamada@kovax.test');
      await clickInto('message', /\/x\/user$/, settings.getByRole('button', { name: '保存' }));
      assert.match(await settings.locator('body').innerText(), /Saved\./);
      assert.equal(await settings.locator('input[name="EMAIL"]').inputValue(), 'hanako.yamada@kovax.test');
      // The stored password was kept: mail still comes in.
      await clickInto('summary', /\/x\/receive$/, page.getByRole('button', { name: '受信' }));
      assert.ok((await summarySubjects()).includes(received.subject));
    });

    await step('phone layout', async () => {
      const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true,
        hasTouch: true, deviceScaleFactor: 2, storageState: await context.storageState() });
      const desktopPage = page;
      setPage(await phone.newPage());
      try {
        await page.goto(`${base}/home/folders.htm`);
        await frame('summary').waitForLoadState();
        await readMessage(received.subject);
        // Nothing wider than the screen: every part of the page is reachable without sideways scrolling.
        for (const selector of ['.bar', '.folders', 'iframe[name="summary"]', 'iframe[name="message"]']) {
          const box = await page.locator(selector).boundingBox();
          assert.ok(box && box.x >= 0 && box.x + box.width <= 390 + 1, `${selector} fits: ${JSON.stringify(box)}`);
        }
        await screenshot('phone-message');
      } finally {
        await page.close();
        setPage(desktopPage);
      }
    }, { shot: false });

    await step('log out and find the pages closed', async () => {
      await Promise.all([page.waitForURL(`${base}/login`), page.getByRole('button', { name: 'ログアウト' }).click()]);
      for (const target of ['/home/folders.htm', `/x/user?TYPE=SUMMARY&USER=${USER}&BOX=IN`,
        `/x/user?TYPE=MESSAGE&USER=${USER}&BOX=IN`]) {
        await page.goto(base + target);
        assert.equal(page.url(), `${base}/login`, target);
      }
      const post = await page.request.post(`${base}/x/receive`, { form: { TYPE: 'RECIEVEMAIL', USER },
        headers: { Origin: base }, maxRedirects: 0 });
      assert.equal(post.status(), 401);
    });
  } finally {
    await browser.close();
  }
}

run(main, steps, site);
