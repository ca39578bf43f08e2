// The page's version order (`newer`) against the table of cases the native rule is held to
// as well (tests/data/plugin_version_order.json): a card offers an update exactly when its
// newest release is newer than what is installed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageFixture, ROOT, defaultAnswers, product } from './support.mjs';

const { cases } = JSON.parse(fs.readFileSync(path.join(ROOT, 'tests/data/plugin_version_order.json'), 'utf8'));

const fixture = pageFixture();

test('an update is offered exactly when the newest release is newer by the shared table', async () => {
  assert.ok(cases.length > 0);
  const products = cases.map(([a, b], i) => product('case' + i, { versions: [a], vst3: b }));
  // A window tall enough that the whole list is near the view.
  const p = await fixture.open({ answers: defaultAnswers(products), height: 1200 });
  await p.waitCalls('products');
  await p.page.waitForFunction((n) => document.querySelectorAll('.card').length === n, cases.length);
  const offered = await p.page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('.card'))
    .map((card) => [card.dataset.id, !!card.querySelector('.status.gold')])));
  cases.forEach(([a, b, newer], i) => assert.equal(offered['case' + i], newer, `"${a}" vs "${b}"`));
  await p.done();
});
