// Drives one scenario of the shell's tests and reports the findings through
// the bridge.
'use strict';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(predicate, ms) {
  const end = Date.now() + ms;
  while (!predicate() && Date.now() < end) await sleep(20);
  return predicate();
}

async function bridgeScenario() {
  const r = {runtimeAtStart: window.runtimeAtStart};
  r.methods = Object.keys(velmorin.app).sort();
  r.echo = await velmorin.app.Echo({a: [1, 'ü', null], b: true});
  r.noArgs = await velmorin.app.Args();
  r.twoArgs = await velmorin.app.Args('one', 2);
  try {
    await velmorin.app.Fail();
    r.fail = 'resolved';
  } catch (e) {
    r.fail = {isError: e instanceof Error, message: e.message};
  }
  try {
    await velmorin.app.BadJson();
    r.badJson = 'resolved';
  } catch (e) {
    r.badJson = e.message;
  }

  // Calls run at the same time: a quick call completes during a slow one.
  const order = [];
  await Promise.all([
    velmorin.app.Slow().then(() => order.push('slow')),
    velmorin.app.Echo(1).then(() => order.push('quick')),
  ]);
  r.order = order;

  // Events: every listener gets every event; an unsubscribed one nothing.
  const got = {first: [], second: [], removed: [], bare: []};
  velmorin.onEvent('ping', (...args) => got.first.push(args));
  velmorin.onEvent('ping', (...args) => got.second.push(args));
  const off = velmorin.onEvent('ping', (...args) => got.removed.push(args));
  off();
  velmorin.onEvent('bare', (...args) => got.bare.push(args.length));
  await velmorin.app.EmitEvents();
  await waitFor(() => got.first.length >= 2 && got.bare.length >= 1, 3000);
  r.events = got;

  // The embedded files as the page receives them.
  r.files = {};
  for (const path of ['index.html', 'test.js', '/']) {
    const res = await fetch(path);
    r.files[path] = {
      status: res.status,
      type: res.headers.get('Content-Type'),
      cacheControl: res.headers.get('Cache-Control'),
      pragma: res.headers.get('Pragma'),
      expires: res.headers.get('Expires'),
    };
  }
  const missing = await fetch('missing.txt');
  r.missing = {status: missing.status, cacheControl: missing.headers.get('Cache-Control')};

  // The page cannot leave, nor open windows.
  const before = location.href;
  const popup = window.open('https://example.invalid/popup');
  r.popup = popup === null;
  const link = document.createElement('a');
  link.href = 'file:///etc/hostname';
  document.body.appendChild(link);
  link.click();
  await sleep(300);
  location.href = 'https://example.invalid/elsewhere';
  await sleep(500);
  r.stayed = location.href === before;
  // Nor reload itself (a reload would run this scenario again, and never
  // report).
  window.loadMark = 'first';
  location.reload();
  await sleep(500);
  r.reloadRefused = window.loadMark === 'first';
  await velmorin.app.Report(r);
}

async function dropScenario() {
  const r = {events: [], callbacks: [], activeSeen: false};
  const target = document.getElementById('target');
  velmorin.onEvent('velmorin:file-drop', (x, y, paths) => r.events.push({x, y, paths}));
  velmorin.onFileDrop((x, y, paths) => r.callbacks.push({x, y, paths}), true);
  new MutationObserver(() => {
    if (target.classList.contains('velmorin-drop-target-active')) r.activeSeen = true;
  }).observe(target, {attributes: true});
  // Keep the web view from opening dropped files.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());
  const rect = document.getElementById('inner').getBoundingClientRect();
  await velmorin.app.Ready({
    inside: {x: Math.round(rect.left + rect.width / 2), y: Math.round(rect.top + rect.height / 2)},
    outside: {x: 500, y: 500},
  });
  await waitFor(() => r.events.length >= 2, 80000);
  r.activeAfter = target.classList.contains('velmorin-drop-target-active');
  await velmorin.app.Report(r);
}

async function readyScenario() {
  // The test drives the shell from outside; the page only says it is there.
  velmorin.onEvent('say', (text) => velmorin.app.Heard(text));
  await velmorin.app.Ready({});
}

velmorin.app.Scenario().then((name) => {
  const scenarios = {bridge: bridgeScenario, drop: dropScenario, ready: readyScenario};
  return scenarios[name]();
}).catch((e) => velmorin.app.Report({error: String(e && e.message || e)}));
