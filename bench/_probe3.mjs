import { startServer, launchBrowser, openPage, defaultAnswers, product, release } from '../tests/page/support.mjs';
const CATEGORIES = ['Equalizers', 'Dynamics', 'Saturation & Bass', 'Stereo', 'Delay', 'Drums', 'Vocal', 'Guitar', ''];
const products = Array.from({ length: 300 }, (_, i) => product(['prism-eq', 'vise', 'ember', 'tilt-eq'][i % 4], { name: 'P' + i, category: CATEGORIES[i % 9], history: [release('1.0.' + i), release('1.0.0')], vst3: i % 2 ? '1.0.0' : null }));
const server = await startServer(); const browser = await launchBrowser();
const p = await openPage(browser, server, { answers: defaultAnswers(products) });
await p.page.waitForFunction(() => document.querySelectorAll('.card').length === 300);
await p.page.waitForTimeout(1000);
const cdp = await p.page.context().newCDPSession(p.page);
await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
await p.page.evaluate(() => {
  const list = document.getElementById('list'); const html = list.innerHTML;
  window.__v = {
    full: html,
    noSvg: html.replace(/<svg[\s\S]*?<\/svg>/g, ''),
    noImg: html.replace(/<img[^>]*>/g, ''),
    neither: html.replace(/<svg[\s\S]*?<\/svg>/g, '').replace(/<img[^>]*>/g, ''),
    useSym: html.replace(/(<svg[^>]*>)[\s\S]*?<\/svg>/g, '$1<use href="#i-x"/></svg>'),
  };
});
for (const k of ['full', 'noSvg', 'noImg', 'neither', 'useSym', 'click']) {
  const a = await metrics();
  await p.page.evaluate((key) => {
    const list = document.getElementById('list'); const all = document.querySelector('[data-f="all"]');
    for (let i = 0; i < 20; i++) { if (key === 'click') all.click(); else list.innerHTML = window.__v[key]; void document.body.offsetHeight; }
  }, k);
  const b = await metrics();
  const d = (n) => ((b[n] - a[n]) * 1000 / 20).toFixed(1);
  console.log(k, 'task', d('TaskDuration'), 'script', d('ScriptDuration'), 'layout', d('LayoutDuration'), 'style', d('RecalcStyleDuration'));
}
await browser.close(); await server.close();
