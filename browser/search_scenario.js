'use strict';
// Searching the demo mail from the folder page, in the system's Chromium: a
// two-kanji word typed into the bar's search field lists the one message that
// holds it, with the word marked in its snippet; the query stays in the field;
// the message opens from the result; a word no mail holds says so; a query of
// markup and search operators is shown back as the text it is.
//
// Environment (set by CTest): KOVAXD, KOVAXCTL, KOVAX_CORVASH, KOVAX_TEMPLATES,
// KOVAX_DEMO, KOVAX_RUN_DIR, KOVAX_SCREENSHOTS, KOVAX_BROWSER_MODULES, CHROMIUM.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  env, Site, Steps, run, launchBrowser, openPage, logIn, receive, clickInto: clickIntoFrame,
} = require('./site');

const USER = 'saburo';
const PASSWORD = 'saburo-search-pw';
const ADDRESS = 'saburo@kovax.test';
// In the welcome mail's body only ("文字コードの変換は動いています").
const WORD = '変換';
const WELCOME_SUBJECT = 'Kovax へようこそ（はじめにお読みください）';

const site = new Site(env('KOVAX_RUN_DIR'), { user: USER, password: PASSWORD, address: ADDRESS, smtpPort: 9 });
const steps = new Steps(env('KOVAX_SCREENSHOTS'));
const step = (...args) => steps.step(...args);

async function main() {
  site.install();
  // The demo mail as the POP3 retrieval stores it: named by date key and Message-ID.
  const inbox = path.join(site.userDir(), 'in');
  const demo = env('KOVAX_DEMO');
  const mails = fs.readdirSync(demo).filter((name) => name.endsWith('.eml')).sort();
  assert.ok(mails.length >= 2, `demo mail in ${demo}`);
  mails.forEach((name, i) => {
    fs.copyFileSync(path.join(demo, name), path.join(inbox, `2026121409000${i}_demo${i}@kovax.test.eml`));
  });
  const base = await site.start();

  const browser = await launchBrowser();
  try {
    const page = await openPage(browser, steps);
    const results = () => page.frameLocator('iframe[name="summary"]');
    const message = () => page.frameLocator('iframe[name="message"]');
    const clickInto = (target, url, locator) => clickIntoFrame(page, target, url, locator);
    const search = async (text) => {
      await page.locator('header.bar input[name="Q"]').fill(text);
      await clickInto('summary', /TYPE=SEARCH/, page.locator('header.bar form.search button[type="submit"]'));
    };

    await step('log in', () => logIn(page, base, USER, PASSWORD));

    // The receive builds the in box's message pages (no POP3 account is set).
    await step('receive the demo mail', () => receive(page));

    await step(`search every box for ${WORD}`, async () => {
      await search(WORD);
      assert.equal(await results().locator('#total').innerText(), '1');
      const rows = results().locator('td.subject a');
      assert.deepEqual(await rows.allTextContents(), [WELCOME_SUBJECT]);
      assert.deepEqual(await results().locator('tr.snippet mark').allTextContents(), [WORD]);
      assert.equal(await results().locator('td.box').innerText(), '受信箱');
      assert.equal(await results().locator('input[name="Q"]').inputValue(), WORD);
      assert.equal(await results().locator('tr.unread').count(), 1);
    });

    await step('open the message found', async () => {
      await clickInto('message', /TYPE=MESSAGE/, results().getByRole('link', { name: WELCOME_SUBJECT }));
      const body = await message().locator('body').innerText();
      assert.ok(body.includes(`文字コードの${WORD}は`), body.slice(0, 500));
    });

    await step('a word no mail holds', async () => {
      await search('存在しない語句');
      assert.equal(await results().locator('#total').innerText(), '0');
      assert.ok(await results().locator('#none').isVisible());
      assert.equal(await results().locator('td.subject a').count(), 0);
    });

    // Markup and search operators are text: shown back as typed, nothing runs.
    await step('a hostile query is text', async () => {
      const hostile = '"<img src=x onerror=alert(1)> NEAR(a* ^subject: OR';
      let dialogs = 0;
      page.on('dialog', (dialog) => { dialogs += 1; dialog.dismiss(); });
      await search(hostile);
      assert.equal(await results().locator('input[name="Q"]').inputValue(), hostile);
      assert.equal(await results().locator('img').count(), 0);
      assert.equal(await results().locator('#total').innerText(), '0');
      assert.equal(dialogs, 0);
    });

    // The search page's own field searches again in place.
    await step('search again from the results page', async () => {
      await results().locator('input[name="Q"]').fill(WORD);
      await clickInto('summary', /TYPE=SEARCH/, results().locator('form.search button[type="submit"]'));
      assert.deepEqual(await results().locator('td.subject a').allTextContents(), [WELCOME_SUBJECT]);
    });
  } finally {
    await browser.close();
  }
}

run(main, steps, site);
