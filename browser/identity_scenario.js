'use strict';
// Sending from a second identity, in the system's Chromium: the administrator
// gives the user a further address (kovaxctl identity), the user makes an
// identity of it with a Japanese display name and signature on the settings
// page, writes a mail from it on the compose page and sends it through the real
// Postfix (127.0.0.1:2525). The delivered mail is from that address, under
// that name, with the signature below the body after "-- ". Each step is
// named; a failed step ends the run with its name and a non-zero status.
//
// Environment (set by CTest): KOVAXD, KOVAXCTL, KOVAX_CORVASH, KOVAX_TEMPLATES,
// KOVAX_RUN_DIR, KOVAX_SCREENSHOTS, KOVAX_POSTFIX_STATE, KOVAX_BROWSER_MODULES,
// CHROMIUM.

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  env, Site, Steps, run, launchBrowser, openPage, logIn, clickInto: clickIntoFrame, waitForDelivery,
} = require('./site');

const USER = 'hanako';
const ADDRESS = 'hanako@kovax.test';
const SALES = 'sales@kovax.test';
const RECIPIENT = 'testuser@kovax.test';
const postfixNew = path.join(env('KOVAX_POSTFIX_STATE'), 'mail/testuser/Maildir/new');

const identity = { name: '営業部 山田花子', signature: ['山田花子', '営業部 03-1234-5678'] };
const mail = { subject: '新製品のご案内', bodyLines: ['ご担当者様', '新製品のご案内をお送りします。'] };

const fromIso2022jp = (bytes) =>
  childProcess.execFileSync('iconv', ['-f', 'ISO-2022-JP', '-t', 'UTF-8'], { input: bytes }).toString('utf8');

// The text of RFC 2047 encoded words of ISO-2022-JP in a header value.
const decodeWords = (value) => value.replace(/=\?iso-2022-jp\?B\?([^?]*)\?=\s*/gi,
  (_, b64) => fromIso2022jp(Buffer.from(b64, 'base64')));

// A header field of a raw message, its folds joined.
function headerField(raw, name) {
  const head = raw.slice(0, raw.indexOf('\r\n\r\n')).replace(/\r\n[ \t]+/g, ' ');
  const line = head.split('\r\n').find((l) => l.toLowerCase().startsWith(`${name.toLowerCase()}:`));
  return line === undefined ? undefined : line.slice(name.length + 1).trim();
}

const site = new Site(env('KOVAX_RUN_DIR'), { user: USER, password: 'hanako-secret-pw', address: ADDRESS,
  smtpPort: 2525 });
const steps = new Steps(env('KOVAX_SCREENSHOTS'));
const step = (...args) => steps.step(...args);
let page = null;

const frameLocator = (name) => page.frameLocator(`iframe[name="${name}"]`);

const clickInto = (target, url, locator) => clickIntoFrame(page, target, url, locator);

async function main() {
  site.install();
  // Only the administrator gives further addresses (USER_MAY_SET_ADDRESS is not yes).
  site.kovaxctl(['identity', USER, '--allow', SALES]);
  site.check();
  const base = await site.start();

  const browser = await launchBrowser();
  try {
    page = await openPage(browser, steps);

    await step('log in', () => logIn(page, base, USER, site.password));

    await step('add an identity with a signature', async () => {
      await clickInto('message', /TYPE=USER/, page.getByRole('link', { name: '設定' }));
      const settings = frameLocator('message');
      // Only what the administrator gave can be chosen.
      assert.deepEqual(await settings.locator('select[name="IDNEWADDR"] option').allTextContents(), ['-', SALES]);
      await settings.locator('select[name="IDNEWADDR"]').selectOption(SALES);
      await settings.locator('input[name="IDNAMENEW"]').fill(identity.name);
      await settings.locator('textarea[name="IDSIGNEW"]').fill(identity.signature.join('\n'));
      await clickInto('message', /\/x\/user$/, settings.getByRole('button', { name: '保存' }));
      assert.match(await settings.locator('body').innerText(), /Saved\./);
      assert.ok(await settings.locator('legend', { hasText: SALES }).count() === 1, 'the identity is listed');
      const stored = await settings.locator('textarea[name^="IDSIG"]').nth(1).inputValue();
      assert.equal(stored, identity.signature.join('\n'));
    });

    const before = fs.readdirSync(postfixNew).length;
    await step('send from it', async () => {
      await clickInto('message', /TYPE=COMPOSE/, page.getByRole('link', { name: '新規作成' }));
      const compose = frameLocator('message');
      const choice = compose.getByLabel('差出人');
      const offered = await choice.locator('option').allTextContents();
      assert.deepEqual(offered, [ADDRESS, `${identity.name} <${SALES}>`]);
      await choice.selectOption({ label: `${identity.name} <${SALES}>` });
      await compose.locator('input[name="TO"]').fill(RECIPIENT);
      await compose.getByLabel('件名').fill(mail.subject);
      await compose.getByLabel('本文').fill(mail.bodyLines.join('\n'));
      await clickInto('message', /\/x\/send$/, compose.getByRole('button', { name: '送信' }));
      // Delivered: the answer is the out box summary.
      await compose.getByRole('link', { name: mail.subject, exact: true }).waitFor();
    });

    await step('the delivered mail is from the identity, signed', async () => {
      const newest = await waitForDelivery(postfixNew, before);
      const raw = fs.readFileSync(newest).toString('latin1').replace(/\r?\n/g, '\r\n');
      assert.equal(headerField(raw, 'Return-Path'), `<${SALES}>`, 'the envelope sender');
      const from = headerField(raw, 'From');
      assert.ok(from.endsWith(`<${SALES}>`), from);
      assert.equal(decodeWords(from.slice(0, from.lastIndexOf('<'))).trim(), identity.name);
      const body = fromIso2022jp(Buffer.from(raw.slice(raw.indexOf('\r\n\r\n') + 4), 'latin1'));
      const expected = [...mail.bodyLines, '-- ', ...identity.signature].join('\r\n');
      assert.ok(body.includes(expected), `body with the signature below "-- ":\n${body}`);
    });
  } finally {
    await browser.close();
  }
}

run(main, steps, site);
