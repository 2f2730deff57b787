'use strict';
// A box of 1,000 messages in pages, in the system's Chromium: the folder pane
// shows the box with its counts, the list pages through it fifty rows at a
// time, sorts it by its headings, shows an unread message in bold until it is
// opened and then as read on the way back, flags and unflags, marks a message
// unread again, and shows a conversation as a thread with its replies indented.
//
// Environment (set by CTest): KOVAXD, KOVAXCTL, KOVAX_CORVASH, KOVAX_TEMPLATES,
// KOVAX_RUN_DIR, KOVAX_SCREENSHOTS, KOVAX_BROWSER_MODULES, CHROMIUM.

const assert = require('node:assert/strict');
const path = require('node:path');
const {
  env, Site, Steps, run, launchBrowser, openPage, logIn, receive, clickInto: clickIntoFrame, pad, putTextMail,
} = require('./site');

const USER = 'jiro';
const PASSWORD = 'jiro-list-pw';
const ADDRESS = 'jiro@kovax.test';
const COUNT = 1000;
const PAGE_SIZE = 50;

// The box: message i (0 oldest) a day after i-1, subject "Report NNNN"
// (every tenth in Japanese), from one of seven senders; and, newest of all, a
// conversation of three: a question, its answer and a reply to the answer, the
// last dated now (today's date shows as a time).
function messages() {
  const senders = ['Aoki', 'Baba', 'Chiba', 'Doi', 'Endo', 'Fujii', 'Goto'];
  const start = Date.UTC(2023, 0, 1, 3, 0, 0);
  const list = [];
  for (let i = 0; i < COUNT - 3; i++) {
    const when = new Date(start + i * 86400000);
    const sender = senders[i % senders.length];
    const subject = i % 10 === 3 ? `報告書 ${pad(i, 4)}` : `Report ${pad(i, 4)}`;
    list.push({ when, id: `r${i}@list.test`, from: `${sender} <${sender.toLowerCase()}@list.test>`, subject });
  }
  const now = Date.now();
  const thread = [
    { subject: '会議の日程', id: 'q@list.test', from: 'Hara <hara@list.test>', when: new Date(now - 3 * 3600000) },
    { subject: 'Re: 会議の日程', id: 'a@list.test', parent: 'q@list.test', from: 'Jiro <jiro@kovax.test>',
      when: new Date(now - 2 * 3600000) },
    { subject: 'Re: Re: 会議の日程', id: 'b@list.test', parent: 'a@list.test', references: '<q@list.test> <a@list.test>',
      from: 'Hara <hara@list.test>', when: new Date(now - 60000) },
  ];
  return [...list, ...thread];
}

const site = new Site(env('KOVAX_RUN_DIR'), { user: USER, password: PASSWORD, address: ADDRESS, smtpPort: 9 });
const steps = new Steps(env('KOVAX_SCREENSHOTS'));
const step = (...args) => steps.step(...args);

async function main() {
  site.install();
  const all = messages();
  const inbox = path.join(site.userDir(), 'in');
  for (const m of all) {
    const headers = m.parent ? [`In-Reply-To: <${m.parent}>`, `References: ${m.references || `<${m.parent}>`}`] : [];
    putTextMail(inbox, { ...m, to: ADDRESS, headers });
  }
  const base = await site.start();
  const newestFirst = [...all].sort((a, b) => b.when - a.when).map((m) => m.subject);

  const browser = await launchBrowser();
  try {
    const page = await openPage(browser, steps);
    const frame = (name) => page.frame({ name });
    const list = () => page.frameLocator('iframe[name="summary"]');
    const boxes = () => page.frameLocator('iframe[name="boxes"]');
    const subjects = () => list().locator('td.subject a').allTextContents();
    const rowOf = (subject) => list().locator('tr', { has: page.locator(`td.subject a:text-is("${subject}")`) });
    const clickInto = (target, url, locator) => clickIntoFrame(page, target, url, locator);
    const counts = async () => ({
      total: Number(await list().locator('#total').innerText()),
      unread: Number(await list().locator('#unread').innerText()),
      page: await list().locator('#pageof').innerText(),
    });

    await step('log in', () => logIn(page, base, USER, PASSWORD));

    // The receive builds the in box's message pages (no POP3 account is set).
    await step('receive, then open the in box from the folder pane', async () => {
      await receive(page);
      await clickInto('boxes', /TYPE=BOXES/, boxes().getByRole('link', { name: '件数を更新' }));
      const inBox = boxes().locator('a.folder', { hasText: '受信箱' });
      assert.match(await inBox.innerText(), new RegExp(`${COUNT} / ${COUNT}|${COUNT}\\s*/\\s*${COUNT}`));
      await clickInto('summary', /TYPE=LIST/, inBox);
      assert.deepEqual(await counts(), { total: COUNT, unread: COUNT, page: '1 / 20 ページ' });
      assert.deepEqual(await subjects(), newestFirst.slice(0, PAGE_SIZE));
      // Today's message shows its time (today in Japan, the default zone), older ones their date.
      const dates = await list().locator('td.date').allTextContents();
      const jstDay = (t) => Math.floor((t + 9 * 3600000) / 86400000);
      const newest = all[all.length - 1].when.getTime();
      assert.match(dates[0], jstDay(newest) === jstDay(Date.now()) ? /^今日 \d\d:\d\d$/ : /^\d{1,2}\/\d{1,2}$/);
      assert.match(dates[PAGE_SIZE - 1], /^\d{4}\/\d\d\/\d\d$|^\d{1,2}\/\d{1,2}$/);
    });

    await step('page through the box', async () => {
      const seen = new Set(await subjects());
      for (let n = 2; n <= 4; n++) {
        await clickInto('summary', new RegExp(`PAGE=${n}&`), list().locator('#next'));
        assert.equal((await counts()).page, `${n} / 20 ページ`);
        const rows = await subjects();
        assert.deepEqual(rows, newestFirst.slice((n - 1) * PAGE_SIZE, n * PAGE_SIZE), `page ${n}`);
        for (const s of rows) {
          assert.ok(!seen.has(s), `${s} only once`);
          seen.add(s);
        }
      }
      await clickInto('summary', /PAGE=20&/, list().locator('.pager').first().getByRole('link', { name: '20', exact: true }));
      assert.deepEqual(await subjects(), newestFirst.slice(19 * PAGE_SIZE));
      assert.equal(await list().locator('#next').count(), 0, 'no page after the last');
      await clickInto('summary', /PAGE=19&/, list().locator('#prev'));
      assert.equal((await counts()).page, '19 / 20 ページ');
      // A page past the end is the last page, a page that is no number the first.
      await frame('summary').goto(`${base}/x/user?TYPE=LIST&USER=${USER}&BOX=IN&PAGE=9999999999999`);
      assert.equal((await counts()).page, '20 / 20 ページ');
      await frame('summary').goto(`${base}/x/user?TYPE=LIST&USER=${USER}&BOX=IN&PAGE=abc&SORT=nonsense`);
      assert.equal((await counts()).page, '1 / 20 ページ');
    });

    await step('sort by subject, sender and date', async () => {
      // By subject without its reply prefixes, ignoring case; one subject by date.
      const key = (m) => Buffer.from(m.subject.replace(/^(re:\s*)+/i, '').toLowerCase());
      const bySubject = [...all].sort((a, b) => Buffer.compare(key(a), key(b)) || a.when - b.when).map((m) => m.subject);
      await clickInto('summary', /SORT=subject&ORDER=asc/, list().locator('#sort-subject'));
      assert.deepEqual(await subjects(), bySubject.slice(0, PAGE_SIZE));
      await clickInto('summary', /SORT=subject&ORDER=desc/, list().locator('#sort-subject'));
      assert.deepEqual(await subjects(), [...bySubject].reverse().slice(0, PAGE_SIZE));
      await clickInto('summary', /SORT=from&ORDER=asc/, list().locator('#sort-from'));
      const senders = await list().locator('td.from').allTextContents();
      assert.deepEqual(senders, [...senders].sort(), 'senders in order');
      assert.equal(senders[0], 'Aoki');
      await clickInto('summary', /SORT=date&ORDER=desc/, list().locator('#sort-date'));
      assert.deepEqual(await subjects(), newestFirst.slice(0, PAGE_SIZE));
    });

    const target = newestFirst[5];
    await step('open an unread message and see it read on return', async () => {
      const row = rowOf(target);
      assert.equal(await row.getAttribute('class'), 'unread');
      assert.equal(await row.evaluate((tr) => getComputedStyle(tr).fontWeight), '700');
      await clickInto('message', /TYPE=MESSAGE/, row.locator('td.subject a'));
      await page.frameLocator('iframe[name="message"]').getByText(`Body of ${target}.`).waitFor();
      await clickInto('summary', /TYPE=LIST/,
        page.frameLocator('iframe[name="message"]').getByRole('link', { name: '一覧に戻る' }));
      assert.equal(await rowOf(target).getAttribute('class'), 'read');
      assert.equal(await rowOf(target).evaluate((tr) => getComputedStyle(tr).fontWeight), '400');
      assert.equal((await counts()).unread, COUNT - 1);
      await clickInto('boxes', /TYPE=BOXES/, boxes().getByRole('link', { name: '件数を更新' }));
      assert.match(await boxes().locator('a.folder', { hasText: '受信箱' }).innerText(), new RegExp(`${COUNT - 1}`));
    });

    await step('flag, unflag and mark unread again', async () => {
      await clickInto('summary', /TYPE=LIST/, rowOf(target).getByRole('button', { name: '☆' }));
      assert.equal(await rowOf(target).getAttribute('class'), 'read flagged');
      await clickInto('summary', /TYPE=LIST/, rowOf(target).getByRole('button', { name: '★' }));
      assert.equal(await rowOf(target).getAttribute('class'), 'read');
      await clickInto('summary', /TYPE=LIST/, rowOf(target).getByRole('button', { name: '未読にする' }));
      assert.equal(await rowOf(target).getAttribute('class'), 'unread');
      assert.equal((await counts()).unread, COUNT);
      // A link that would flag (a GET) is refused and changes nothing.
      const response = await page.request.get(`${base}/x/user?TYPE=FLAG&USER=${USER}&BOX=in&FILE=x.htm`);
      assert.equal(response.status(), 405);
    });

    await step('show the conversation as a thread', async () => {
      await clickInto('summary', /THREADS=1/, list().locator('#threads'));
      const rows = await subjects();
      assert.deepEqual(rows.slice(0, 3), ['会議の日程', 'Re: 会議の日程', 'Re: Re: 会議の日程']);
      const indent = async (s) => rowOf(s).locator('td.subject').evaluate((td) => parseFloat(getComputedStyle(td).paddingLeft));
      const [root, answer, reply] = [await indent(rows[0]), await indent(rows[1]), await indent(rows[2])];
      assert.ok(root < answer && answer < reply, `indented by depth: ${root} ${answer} ${reply}`);
      assert.equal(await indent(rows[3]), root, 'the next thread starts at the left again');
      await clickInto('summary', /THREADS=0/, list().locator('#threads'));
      assert.deepEqual((await subjects()).slice(0, 3), ['Re: Re: 会議の日程', 'Re: 会議の日程', '会議の日程']);
    });

    await step('the list at phone width', async () => {
      const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true,
        locale: 'ja-JP', storageState: await page.context().storageState() });
      const desktop = steps.page;
      steps.page = await phone.newPage();
      try {
        await steps.page.goto(`${base}/x/user?TYPE=LIST&USER=${USER}&BOX=IN&THREADS=1`);
        const width = await steps.page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= 390 + 1, `the list fits the phone (${width})`);
        await steps.screenshot('list-phone');
      } finally {
        await steps.page.close();
        steps.page = desktop;
      }
    }, { shot: false });

    await step('the one-page summary stays reachable', async () => {
      await clickInto('summary', /TYPE=SUMMARY/, list().locator('#summary'));
      assert.ok((await list().locator('a[target="message"]').count()) >= COUNT);
    });
  } finally {
    await browser.close();
  }
}

run(main, steps, site);
