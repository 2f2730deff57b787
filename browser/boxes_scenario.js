'use strict';
// Keeping the boxes in order, in the system's Chromium: a message deleted to
// the trash from its list and restored from there, a folder with a Japanese
// name made on the folder page, messages moved into it from the list and from
// a message's own page, several rows marked read at once, a message deleted
// from its page, and the trash emptied through its confirmation.
//
// Environment (set by CTest): KOVAXD, KOVAXCTL, KOVAX_CORVASH, KOVAX_TEMPLATES,
// KOVAX_RUN_DIR, KOVAX_SCREENSHOTS, KOVAX_BROWSER_MODULES, CHROMIUM.

const assert = require('node:assert/strict');
const path = require('node:path');
const {
  env, Site, Steps, run, launchBrowser, openPage, logIn, receive, clickInto: clickIntoFrame, putTextMail,
} = require('./site');

const USER = 'saburo';
const PASSWORD = 'saburo-boxes-pw';
const ADDRESS = 'saburo@kovax.test';
const FOLDER = '仕事のメール';

// Eight messages, an hour apart, the newest first in the list.
const SUBJECTS = ['見積もりの件', 'Minutes 2', 'Invoice 3', 'Lunch 4', 'Report 5', 'Plan 6', 'Memo 7', 'Notice 8'];

const site = new Site(env('KOVAX_RUN_DIR'), { user: USER, password: PASSWORD, address: ADDRESS, smtpPort: 9 });
const steps = new Steps(env('KOVAX_SCREENSHOTS'));
const step = (...args) => steps.step(...args);

async function main() {
  site.install();
  const inbox = path.join(site.userDir(), 'in');
  const start = Date.now() - 48 * 3600000;
  SUBJECTS.forEach((subject, i) => putTextMail(inbox, {
    from: `Sender ${i} <s${i}@boxes.test>`, to: ADDRESS, subject, when: new Date(start + i * 3600000), id: `b${i}@boxes.test`,
  }));
  const base = await site.start();

  const browser = await launchBrowser();
  try {
    const page = await openPage(browser, steps);
    const list = () => page.frameLocator('iframe[name="summary"]');
    const boxes = () => page.frameLocator('iframe[name="boxes"]');
    const message = () => page.frameLocator('iframe[name="message"]');
    const clickInto = (target, url, locator) => clickIntoFrame(page, target, url, locator);
    const subjects = async () => (await list().locator('td.subject a').allTextContents()).sort();
    const rowOf = (subject) => list().locator('tr', { has: page.locator(`td.subject a:text-is("${subject}")`) });
    const check = async (...names) => { for (const s of names) await rowOf(s).locator('input[type=checkbox][name="FILE"]').check(); };
    const bulk = (id) => clickInto('summary', /TYPE=LIST/, list().locator(`#${id}`));
    const folderEntry = (name) => boxes().locator('a.folder', { hasText: name });
    const refreshBoxes = () => clickInto('boxes', /TYPE=BOXES/, boxes().getByRole('link', { name: '件数を更新' }));
    const openBox = async (name) => {
      await refreshBoxes();
      await clickInto('summary', /TYPE=LIST/, folderEntry(name));
      assert.equal(await list().locator('h1').innerText(), name);
    };
    const countOf = async (name) => {
      await refreshBoxes();
      const text = await folderEntry(name).locator('.count').innerText();
      return Number(text.split('/').pop().trim());
    };
    const sorted = (names) => [...names].sort();

    await step('log in', () => logIn(page, base, USER, PASSWORD));

    // The receive builds the in box's pages (no POP3 account is set).
    await step('receive; the folder pane shows the built-in boxes', async () => {
      await receive(page);
      await openBox('受信箱');
      assert.deepEqual(await subjects(), sorted(SUBJECTS));
      for (const name of ['受信箱', '送信済み', '下書き', 'ゴミ箱']) assert.equal(await folderEntry(name).count(), 1, name);
    });

    await step('delete a checked row to the trash', async () => {
      await check('Lunch 4');
      await bulk('delete');
      assert.deepEqual(await subjects(), sorted(SUBJECTS.filter((s) => s !== 'Lunch 4')));
      assert.equal(await countOf('ゴミ箱'), 1);
    });

    await step('restore it from the trash', async () => {
      await openBox('ゴミ箱');
      assert.deepEqual(await subjects(), ['Lunch 4']);
      await check('Lunch 4');
      await bulk('restore');
      assert.deepEqual(await subjects(), []);
      await openBox('受信箱');
      assert.deepEqual(await subjects(), sorted(SUBJECTS));
    });

    await step('make a folder with a Japanese name', async () => {
      await clickInto('message', /TYPE=FOLDERS/, boxes().getByRole('link', { name: 'フォルダの管理' }));
      await message().getByLabel('フォルダ名').fill(FOLDER);
      await clickInto('message', /NOTICE=created/, message().getByRole('button', { name: '作成' }));
      assert.match(await message().locator('#notice').innerText(), /フォルダを作りました/);
      assert.equal(await message().locator('li.ownfolder .name').innerText(), FOLDER);
      // The same name again is refused, and the page says why.
      await message().getByLabel('フォルダ名').fill(FOLDER);
      await clickInto('message', /NOTICE=exists/, message().getByRole('button', { name: '作成' }));
      assert.match(await message().locator('#notice').innerText(), /同じ名前のフォルダがすでにあります/);
      assert.equal(await countOf(FOLDER), 0);
    });

    await step('move checked rows into the folder', async () => {
      await openBox('受信箱');
      await check('Invoice 3', '見積もりの件');
      await list().locator('#moveto').selectOption({ label: FOLDER });
      await bulk('move');
      assert.deepEqual(await subjects(), sorted(SUBJECTS.filter((s) => s !== 'Invoice 3' && s !== '見積もりの件')));
      await openBox(FOLDER);
      assert.deepEqual(await subjects(), sorted(['Invoice 3', '見積もりの件']));
    });

    await step('move a message from its own page', async () => {
      await openBox('受信箱');
      await clickInto('message', /TYPE=MESSAGE/, rowOf('Plan 6').locator('td.subject a'));
      await message().getByText('Body of Plan 6.').waitFor();
      await clickInto('message', /TYPE=MOVETO/, message().getByRole('button', { name: '移動...' }));
      await clickInto('summary', /BOX=in&/, message().getByRole('button', { name: FOLDER }));
      assert.ok(!(await subjects()).includes('Plan 6'));
      await openBox(FOLDER);
      assert.deepEqual(await subjects(), sorted(['Invoice 3', '見積もりの件', 'Plan 6']));
      // Its page in the folder names the folder: deleting it from there works.
      await clickInto('message', /TYPE=MESSAGE/, rowOf('Plan 6').locator('td.subject a'));
      await message().getByText('Body of Plan 6.').waitFor();
      await clickInto('summary', /TYPE=LIST/, message().getByRole('button', { name: '削除', exact: true }));
      assert.equal(await list().locator('h1').innerText(), FOLDER);
      assert.deepEqual(await subjects(), sorted(['Invoice 3', '見積もりの件']));
    });

    await step('mark several rows read at once', async () => {
      await openBox('受信箱');
      const targets = ['Minutes 2', 'Report 5', 'Memo 7'];
      const unreadBefore = Number(await list().locator('#unread').innerText());
      for (const s of targets) assert.equal(await rowOf(s).getAttribute('class'), 'unread');
      await check(...targets);
      await bulk('markread');
      for (const s of targets) assert.equal(await rowOf(s).getAttribute('class'), 'read', s);
      assert.equal(await rowOf('Notice 8').getAttribute('class'), 'unread');
      assert.equal(Number(await list().locator('#unread').innerText()), unreadBefore - targets.length);
      // Nothing checked: the list says so and nothing changes.
      await bulk('markunread');
      assert.match(await list().locator('#notice').innerText(), /選ばれていません/);
      for (const s of targets) assert.equal(await rowOf(s).getAttribute('class'), 'read', s);
    });

    await step('empty the trash through its confirmation', async () => {
      await openBox('受信箱');
      await check('Notice 8');
      await bulk('delete');
      await openBox('ゴミ箱');
      assert.deepEqual(await subjects(), sorted(['Notice 8', 'Plan 6']));
      await clickInto('summary', /TYPE=EMPTYTRASH/, list().locator('#emptytrash'));
      assert.match(await list().locator('#count').innerText(), /2 通を完全に削除します/);
      // Asking changed nothing yet.
      assert.equal(await countOf('ゴミ箱'), 2);
      await clickInto('summary', /BOX=trash/, list().locator('#confirm'));
      assert.deepEqual(await subjects(), []);
      assert.equal(await countOf('ゴミ箱'), 0);
      // A link that would empty it (a GET) only asks again.
      const response = await page.request.get(`${base}/x/user?TYPE=BULK&USER=${USER}&BOX=in&ACTION=delete`);
      assert.equal(response.status(), 405);
    });
  } finally {
    await browser.close();
  }
}

run(main, steps, site);
