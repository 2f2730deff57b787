'use strict';
// Answering from the message page, in the system's Chromium: the demo's
// Japanese mail opened and replied to (the compose page filled with the
// sender, "Re:", the attribution and the quote), sent through the real Postfix
// (127.0.0.1:2525) with In-Reply-To and References and found in the out box;
// the demo's mail with an attachment forwarded inline with its attachment, and
// as an attachment; a draft saved, opened again from its page and sent. Each
// step is named; a failed step ends the run with its name and a non-zero
// status.
//
// Environment (set by CTest): KOVAXD, KOVAXCTL, KOVAX_CORVASH, KOVAX_TEMPLATES,
// KOVAX_RUN_DIR, KOVAX_SCREENSHOTS, KOVAX_POSTFIX_STATE, KOVAX_BROWSER_MODULES,
// KOVAX_DEMO_MAIL (the demo's messages), CHROMIUM.

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  env, Site, Steps, run, launchBrowser, openPage, logIn, receive, clickInto: clickIntoFrame, waitForDelivery,
} = require('./site');

const USER = 'demo';
const ADDRESS = 'demo@kovax.test';
const postfixNew = path.join(env('KOVAX_POSTFIX_STATE'), 'mail/testuser/Maildir/new');

// The demo's mails as they lie in the in box (stored names: date key, "_", Message-ID).
const welcome = {
  file: '01-welcome-iso2022jp.eml',
  stored: '20261214000000_welcome.20261214090000@kovax.test.eml',
  subject: 'Kovax へようこそ（はじめにお読みください）',
  from: 'Kovax チーム <team@kovax.test>',
  messageId: '<welcome.20261214090000@kovax.test>',
  firstLine: 'Kovax のデモへようこそ。',
};
const quote = {
  file: '03-attachment.eml',
  stored: '20261211050542_quote-8841@example.kovax.test.eml',
  subject: 'お見積りの件（添付あり）',
  attachment: '見積書.csv',
};

const fromIso2022jp = (bytes) =>
  childProcess.execFileSync('iconv', ['-f', 'ISO-2022-JP', '-t', 'UTF-8'], { input: bytes }).toString('utf8');
const decodeWords = (value) => value.replace(/=\?iso-2022-jp\?B\?([^?]*)\?=\s*/gi,
  (_, b64) => fromIso2022jp(Buffer.from(b64, 'base64')));

// The header block of a raw message, folds joined, and one field of it.
const headOf = (raw) => raw.slice(0, raw.indexOf('\r\n\r\n')).replace(/\r\n[ \t]+/g, ' ');
function headerField(raw, name) {
  const line = headOf(raw).split('\r\n').find((l) => l.toLowerCase().startsWith(`${name.toLowerCase()}:`));
  return line === undefined ? undefined : line.slice(name.length + 1).trim();
}

const site = new Site(env('KOVAX_RUN_DIR'), { user: USER, password: 'demo-reply-pw', address: ADDRESS, smtpPort: 2525 });
const steps = new Steps(env('KOVAX_SCREENSHOTS'));
const step = (...args) => steps.step(...args);
let page = null;

const frameLocator = (name) => page.frameLocator(`iframe[name="${name}"]`);
const clickInto = (target, url, locator) => clickIntoFrame(page, target, url, locator);
const message = () => frameLocator('message');

// Opens a row of the in box's list in the message pane.
async function open(subject) {
  await clickInto('summary', /TYPE=LIST/, frameLocator('boxes').locator('a.folder', { hasText: '受信箱' }));
  await clickInto('message', /TYPE=MESSAGE/, frameLocator('summary').getByRole('link', { name: subject, exact: true }));
}

// Sends the compose page in the message pane; the answer is the out box summary.
async function send(subject) {
  const before = fs.readdirSync(postfixNew).length;
  await clickInto('message', /\/x\/send$/, message().getByRole('button', { name: '送信', exact: true }));
  await message().getByRole('link', { name: subject, exact: true }).first().waitFor();
  const newest = await waitForDelivery(postfixNew, before);
  return fs.readFileSync(newest).toString('latin1').replace(/\r?\n/g, '\r\n');
}

async function main() {
  site.install();
  const inbox = path.join(site.userDir(), 'in');
  for (const m of [welcome, quote]) fs.copyFileSync(path.join(env('KOVAX_DEMO_MAIL'), m.file), path.join(inbox, m.stored));
  const base = await site.start();

  const browser = await launchBrowser();
  try {
    page = await openPage(browser, steps, { height: 1000 });

    await step('log in and receive', async () => {
      await logIn(page, base, USER, site.password);
      await receive(page);
    });

    await step('open the Japanese demo mail and reply', async () => {
      await open(welcome.subject);
      await clickInto('message', /TYPE=REPLY\b/, message().getByRole('button', { name: '返信', exact: true }));
      const compose = message();
      assert.equal(await compose.locator('input[name="TO"]').inputValue(), welcome.from);
      assert.equal(await compose.locator('input[name="CC"]').inputValue(), '');
      assert.equal(await compose.getByLabel('件名').inputValue(), `Re: ${welcome.subject}`);
      const body = await compose.locator('textarea[name="BODY"]').inputValue();
      assert.ok(body.startsWith(`\n\n2026年12月14日(月) 09:00 ${welcome.from}:\n> ${welcome.firstLine}\n`), body);
      assert.equal(await compose.locator('input[name="INREPLYTO"]').inputValue(), welcome.messageId);
      assert.equal(await compose.locator('input[name="MODE"]').inputValue(), 'reply');
      await compose.locator('textarea[name="BODY"]').fill(`ありがとうございます。試してみます。${body}`);
    });

    let reply = '';
    await step('send the reply through Postfix', async () => {
      reply = await send(`Re: ${welcome.subject}`);
      assert.equal(headerField(reply, 'In-Reply-To'), welcome.messageId);
      assert.equal(headerField(reply, 'References'), welcome.messageId);
      assert.equal(decodeWords(headerField(reply, 'Subject')), `Re: ${welcome.subject}`);
      const text = fromIso2022jp(Buffer.from(reply.slice(reply.indexOf('\r\n\r\n') + 4), 'latin1'));
      assert.ok(text.startsWith('ありがとうございます。試してみます。\r\n\r\n2026年12月14日(月) 09:00'), text);
      assert.ok(text.includes(`\r\n> ${welcome.firstLine}\r\n`), text);
    });

    await step('the reply is in the out box', async () => {
      await clickInto('boxes', /TYPE=BOXES/, frameLocator('boxes').getByRole('link', { name: '件数を更新' }));
      await clickInto('summary', /TYPE=LIST/, frameLocator('boxes').locator('a.folder', { hasText: '送信済み' }));
      await clickInto('message', /TYPE=MESSAGE/,
        frameLocator('summary').getByRole('link', { name: `Re: ${welcome.subject}`, exact: true }));
      assert.ok((await message().locator('body').innerText()).includes(`> ${welcome.firstLine}`));
    });

    await step('forward the mail with the attachment, inline', async () => {
      await open(quote.subject);
      await clickInto('message', /TYPE=FORWARD\b/, message().getByRole('button', { name: '転送', exact: true }));
      const compose = message();
      assert.equal(await compose.getByLabel('件名').inputValue(), `Fwd: ${quote.subject}`);
      assert.ok(await compose.locator('input[value="forward-inline"]').isChecked());
      const keep = compose.getByLabel(new RegExp(quote.attachment));
      assert.ok(await keep.isChecked(), 'the attachment goes along unless unticked');
      const body = await compose.locator('textarea[name="BODY"]').inputValue();
      assert.ok(body.startsWith('\n\n---------- 転送メッセージ ----------\nFrom: 佐藤 健 <ken.sato@example.kovax.test>\n'), body);
      await compose.locator('input[name="TO"]').fill('testuser@kovax.test');
      const sent = await send(`Fwd: ${quote.subject}`);
      assert.match(headOf(sent), /Content-Type: multipart\/mixed/i);
      assert.ok(sent.includes('5ZOB5ZCNLOaVsOmHjyzljZjkvqEN'), 'the attachment\'s bytes went along');
      assert.ok(!/In-Reply-To:/i.test(headOf(sent)));
    });

    await step('forward it as an attachment', async () => {
      await open(quote.subject);
      await clickInto('message', /TYPE=FORWARD\b/, message().getByRole('button', { name: '転送', exact: true }));
      const compose = message();
      await compose.locator('input[value="forward-attach"]').check();
      await compose.locator('input[name="TO"]').fill('testuser@kovax.test');
      const sent = await send(`Fwd: ${quote.subject}`);
      assert.match(sent, /Content-Type: message\/rfc822/i);
      // The original goes along byte for byte, its own attachment inside it.
      const original = fs.readFileSync(path.join(inbox, quote.stored)).toString('latin1').replace(/\r?\n/g, '\r\n');
      assert.ok(sent.includes(original.slice(0, 400)), 'the original\'s header as it was');
    });

    await step('save a draft and send it from its page', async () => {
      await clickInto('message', /TYPE=COMPOSE/, page.getByRole('link', { name: '新規作成' }));
      const compose = message();
      await compose.locator('input[name="TO"]').fill('testuser@kovax.test');
      await compose.locator('input[name="BCC"]').fill('boss@kovax.test');
      await compose.getByLabel('件名').fill('下書きのテスト');
      await compose.locator('textarea[name="BODY"]').fill('あとで送ります。');
      await clickInto('message', /\/x\/send$/, compose.getByRole('button', { name: '下書き保存' }));
      await clickInto('boxes', /TYPE=BOXES/, frameLocator('boxes').getByRole('link', { name: '件数を更新' }));
      await clickInto('summary', /TYPE=LIST/, frameLocator('boxes').locator('a.folder', { hasText: /下書き|draft/ }));
      await clickInto('message', /TYPE=MESSAGE/,
        frameLocator('summary').getByRole('link', { name: '下書きのテスト', exact: true }));
      // A draft's page is edited, not answered.
      assert.equal(await message().getByRole('button', { name: '返信', exact: true }).isVisible(), false);
      await clickInto('message', /TYPE=DRAFT\b/, message().getByRole('button', { name: '下書きを編集' }));
      assert.equal(await compose.locator('input[name="BCC"]').inputValue(), 'boss@kovax.test');
      assert.ok((await compose.locator('textarea[name="BODY"]').inputValue()).startsWith('あとで送ります。'));
      assert.ok((await compose.locator('input[name="DRAFT"]').inputValue()).endsWith('.eml'));
      // To and Bcc: Postfix delivers a copy for each, neither with a Bcc line.
      const before = fs.readdirSync(postfixNew).length;
      await clickInto('message', /\/x\/send$/, message().getByRole('button', { name: '送信', exact: true }));
      await message().getByRole('link', { name: '下書きのテスト', exact: true }).first().waitFor();
      const deadline = Date.now() + 30000;
      while (fs.readdirSync(postfixNew).length < before + 2 && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      const copies = fs.readdirSync(postfixNew).map((name) => path.join(postfixNew, name))
        .sort((a, b) => fs.statSync(a).mtimeMs - fs.statSync(b).mtimeMs).slice(before);
      assert.equal(copies.length, 2);
      for (const copy of copies) {
        const head = headOf(fs.readFileSync(copy).toString('latin1').replace(/\r?\n/g, '\r\n'));
        assert.ok(!/^Bcc:/im.test(head), `no Bcc line in the delivered mail:\n${head}`);
        assert.match(head, /^Delivered-To: (testuser|boss)@kovax\.test$/im);
      }
    });
  } finally {
    await browser.close();
  }
}

run(main, steps, site);
