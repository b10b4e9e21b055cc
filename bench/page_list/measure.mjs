// Drives the page in headless Chromium: logs in, then times in the page
// (performance.now) from the owner's click until the image list is shown,
// for PASSES opens of "Add a distribution" (the server's index cached) and
// as many clicks on "Check the servers again" (the index fetched afresh).
// "Shown" is the frame after the list is in the page: the next animation
// frame, and the task after it (its paint done). The page may put a long
// list in by parts; the time until all its rows are in is shown beside.
//
//   PELLUCOR_URL=... PELLUCOR_USER=... PELLUCOR_PASSWORD=... \
//     node measure.mjs PASSES IMAGES [TRACE_FILE]
import fs from 'node:fs';
import { launchChromium } from '../../tests/browser/chromium.mjs';

const [passes, images, profileFile] = [Number(process.argv[2]), Number(process.argv[3]), process.argv[4]];
const context = await launchChromium();
const page = context.pages()[0] || (await context.newPage());
page.setDefaultTimeout(60_000);
await page.goto(process.env.PELLUCOR_URL);
await page.fill('#user', process.env.PELLUCOR_USER);
await page.fill('#password', process.env.PELLUCOR_PASSWORD);
await page.click('#login-submit');
await page.locator('article.card[data-name="busybox"] [data-field="status"]').waitFor();

// Arms the page for one click on the button of that id: resolves with the
// times from the click (event.timeStamp, on performance.now's clock) to the
// list in the page and to the frame after, and the list-images request's
// own time.
function arm(id, images) {
  return page.evaluate(([buttonId, count]) => {
    window.benchDone = new Promise((resolve) => {
      const loading = document.getElementById('add-loading');
      const list = document.getElementById('add-list');
      let clicked = null;
      let sawLoading = false;
      let inPage = null;
      let shown = null;
      let all = null;
      const finish = () => {
        if (shown === null || all === null) return;
        const request = performance.getEntriesByType('resource').find((r) => r.name.includes('pellucor-cgi'));
        resolve({
          inPage: inPage - clicked,
          shown: shown - clicked,
          all: all - clicked,
          request: request ? request.responseEnd - request.startTime : NaN,
          rows: list.querySelectorAll('.image-row').length,
        });
      };
      document.addEventListener('click', (e) => {
        if (e.target.id === buttonId) clicked = e.timeStamp;
      }, { capture: true, once: true });
      performance.clearResourceTimings();
      const seen = new MutationObserver(() => {
        if (clicked === null) return;
        if (!loading.hidden) sawLoading = true;
        if (!sawLoading || !loading.hidden || !list.firstChild) return;
        if (inPage === null) {
          inPage = performance.now();
          requestAnimationFrame(() => setTimeout(() => {
            shown = performance.now();
            finish();
          }));
        }
        // The page may put a long list in by parts: all of it.
        if (list.querySelectorAll('.image-row').length >= count) {
          all = performance.now();
          seen.disconnect();
          finish();
        }
      });
      seen.observe(document.getElementById('add-dialog'), { subtree: true, childList: true, attributes: true });
    });
  }, [id, images]);
}

async function timeClick(id) {
  await arm(id, images);
  await page.click(`#${id}`);
  return page.evaluate(() => window.benchDone);
}

// A filter typed in (in one input event, as a paste): the time from the
// event until the frame after it is painted.
async function timeFilter(words) {
  await page.evaluate(() => {
    window.benchFiltered = new Promise((resolve) => {
      document.getElementById('add-filter').addEventListener('input', (e) => {
        const typed = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => resolve({ shown: performance.now() - typed })));
      }, { capture: true, once: true });
    });
  });
  await page.fill('#add-filter', words);
  return page.evaluate(() => window.benchFiltered);
}

const results = { warm: [], refresh: [] };
const filtered = { narrow: [], cleared: [] };
// With a profile file: a trace of the passes (Chromium's DevTools
// Performance panel reads it), and the main thread's time by kind of work.
let cdp;
const traced = [];
if (profileFile) {
  cdp = await context.newCDPSession(page);
  cdp.on('Tracing.dataCollected', ({ value }) => traced.push(...value));
  await cdp.send('Tracing.start', {
    categories: 'devtools.timeline,disabled-by-default-devtools.timeline,v8.execute', transferMode: 'ReportEvents',
  });
}
// One open first fills the server's cache (and the browser's own caches).
await timeClick('add-distribution');
await page.click('#add-close');
for (let i = 0; i < passes; i += 1) {
  results.warm.push(await timeClick('add-distribution'));
  results.refresh.push(await timeClick('add-refresh'));
  filtered.narrow.push(await timeFilter('cloud'));
  filtered.cleared.push(await timeFilter(''));
  await page.click('#add-close');
}
if (cdp) {
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  await complete;
  fs.writeFileSync(profileFile, JSON.stringify({ traceEvents: traced }));
  const byName = new Map();
  for (const e of traced) {
    if (e.ph !== 'X' || !e.dur) continue;
    if (!['Layout', 'UpdateLayoutTree', 'Paint', 'PrePaint', 'Layerize', 'FunctionCall', 'EventDispatch',
      'ParseHTML', 'MajorGC', 'MinorGC', 'v8.callFunction', 'TimerFire', 'FireAnimationFrame',
      'RunMicrotasks', 'HitTest', 'CommitLoad'].includes(e.name)) continue;
    byName.set(e.name, (byName.get(e.name) || 0) + e.dur / 1000);
  }
  console.log(`-- main thread over the ${4 * passes + 1} timed clicks and filters (trace in ${profileFile}), ms per click:`);
  for (const [name, ms] of [...byName].sort((a, b) => b[1] - a[1])) {
    console.log(`  ${name.padEnd(20)} ${(ms / (4 * passes + 1)).toFixed(1).padStart(7)}`);
  }
}
await context.close();

const at = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
function line(what, runs, key) {
  const v = runs.map((r) => r[key]).sort((a, b) => a - b);
  return `${what.padEnd(44)} median ${at(v, 0.5).toFixed(1).padStart(6)} ms  p90 ${at(v, 0.9).toFixed(1).padStart(6)} ms`
    + `  max ${v[v.length - 1].toFixed(1).padStart(6)} ms`;
}
let failed = false;
console.log(`-- the filter, the list of ${images} shown (${passes} passes)`);
console.log(line('  "cloud" typed to the list shown', filtered.narrow, 'shown'));
console.log(line('  cleared to the whole list shown', filtered.cleared, 'shown'));
for (const [mode, runs] of Object.entries(results)) {
  const rows = new Set(runs.map((r) => r.rows));
  console.log(`-- ${mode === 'warm' ? 'open, the server\'s index cached' : '"Check the servers again", index fetched afresh'}`
    + ` (${runs.length} passes, ${[...rows].join('/')} rows)`);
  console.log(line('  click to list shown (goal <= 100 ms)', runs, 'shown'));
  console.log(line('  click to first rows in the page', runs, 'inPage'));
  console.log(line('  click to all rows in the page', runs, 'all'));
  console.log(line('  of which the list-images request', runs, 'request'));
  if (rows.size !== 1 || !rows.has(images)) failed = true;
}
if (failed) {
  console.error(`the page did not list the ${images} images`);
  process.exit(1);
}
