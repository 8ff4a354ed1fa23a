// The live page of kova-web: follows /api/v1/events (the tree, then every
// change and alert) and shows the tree as collapsible containers.
//
// Everything the daemon sends is untrusted text, so the page builds its DOM
// with createElement and textContent only. Work is batched: events update
// the model at once and mark what changed; one animation frame applies
// the marks to the DOM, and only containers that are open have DOM at all.
'use strict';

(() => {
  const MAX_ALERTS_SHOWN = 200;
  const MAX_MATCHES_SHOWN = 2000;
  const MAX_SPARK_POINTS = 120;
  const OPEN_BY_DEFAULT_BELOW = 2000;   // attributes; larger trees start closed
  const FLASH_MS = 600;

  const $ = (id) => document.getElementById(id);
  const treeEl = $('tree');
  const matchesEl = $('matches');
  const alertsEl = $('alerts');
  const bannerEl = $('banner');
  const countsEl = $('counts');
  const filterEl = $('filter');

  // ---- model --------------------------------------------------------------
  // Container: {path, label, depth, parent, children: Map, attrs: Map, open, view}
  // Attribute: {name, container, value, history: [[ms, v]...], fetched, view}
  // A view is {gen, ...elements}; views of an older generation are dead.
  let root;
  let containers;
  let attrCount = 0;
  let gen = 0;
  let synced = false;

  function newContainer(path, parent) {
    const segments = path === '' ? [] : path.split('.');
    return { path, label: segments.length ? segments[segments.length - 1] : '', depth: segments.length, parent,
      children: new Map(), attrs: new Map(), open: undefined, view: null };
  }

  // `waitForSnapshot`: a new event stream, whose snapshot ends with
  // "synced"; otherwise the daemon's replay arrives as live changes.
  function clearModel(waitForSnapshot) {
    root = newContainer('', null);
    containers = new Map([['', root]]);
    attrCount = 0;
    if (waitForSnapshot) synced = false;
    fullRender = true;
    schedule();
  }

  function ensureContainer(path) {
    let c = containers.get(path);
    if (c) return c;
    const dot = path.lastIndexOf('.');
    const parent = ensureContainer(dot < 0 ? '' : path.slice(0, dot));
    c = newContainer(path, parent);
    containers.set(path, c);
    parent.children.set(c.label, c);
    structureChanged(parent);
    return c;
  }

  function deleteContainer(path) {
    const c = containers.get(path);
    if (!c || c === root) return;
    const drop = (node) => {
      attrCount -= node.attrs.size;
      containers.delete(node.path);
      for (const child of node.children.values()) drop(child);
    };
    drop(c);
    c.parent.children.delete(c.label);
    structureChanged(c.parent);
  }

  function isNumeric(v) { return typeof v === 'number' || typeof v === 'boolean'; }
  function numberOf(v) { return typeof v === 'boolean' ? (v ? 1 : 0) : v; }

  function setAttribute(path, name, value, live) {
    const c = ensureContainer(path);
    let a = c.attrs.get(name);
    if (!a) {
      a = { name, container: c, value, history: [], fetched: false, view: null };
      c.attrs.set(name, a);
      attrCount++;
      structureChanged(c);
    }
    a.value = value;
    if (isNumeric(value)) {
      a.history.push([Date.now(), numberOf(value)]);
      if (a.history.length > MAX_SPARK_POINTS) a.history.splice(0, a.history.length - MAX_SPARK_POINTS);
    } else {
      a.history = [];
    }
    if (live) { valueDirty.add(a); schedule(); }
  }

  function deleteAttribute(path, name) {
    const c = containers.get(path);
    if (!c || !c.attrs.has(name)) return;
    c.attrs.delete(name);
    attrCount--;
    structureChanged(c);
  }

  // ---- formatting ---------------------------------------------------------
  function formatValue(v) {
    if (v === null || v === undefined) return '(empty)';
    if (Array.isArray(v)) return '[' + v.map(String).join(', ') + ']';
    if (typeof v === 'object') return String(v.text) + ' (message ' + String(v.message) + ')';
    return String(v);
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- rendering ----------------------------------------------------------
  let scheduled = false;
  let fullRender = true;
  const structDirty = new Set();
  const valueDirty = new Set();
  const flashing = new Map();  // row -> time its highlight ends
  let filterText = '';
  let refilterAt = 0;

  function schedule() {
    if (!scheduled) { scheduled = true; requestAnimationFrame(frame); }
  }

  function structureChanged(c) {
    if (filterText) { refilterAt = refilterAt || performance.now() + 300; schedule(); return; }
    if (c.view && c.view.gen === gen && isOpen(c)) { structDirty.add(c); schedule(); }
    if (c.view && c.view.gen === gen) countDirty.add(c);
  }
  const countDirty = new Set();

  function isOpen(c) {
    if (c === root) return true;
    if (c.open === undefined) c.open = attrCount <= OPEN_BY_DEFAULT_BELOW;
    return c.open;
  }

  function attrRow(a, withPath) {
    const row = el('div', 'row');
    if (withPath) row.appendChild(el('span', 'path', a.container.path || '(root)'));
    row.appendChild(el('span', 'attr', a.name));
    const valueEl = el('span', 'value', formatValue(a.value));
    row.appendChild(valueEl);
    a.view = { gen, row, valueEl, canvas: null };
    // Matches are few: each row is watched itself. Tree rows are watched
    // through their container, so a large tree costs the observer little.
    if (withPath) { row.kovaAttrs = [a]; visibility.observe(row); }
    return row;
  }

  function containerNode(c) {
    const node = el('div', 'node');
    const head = el('div', 'head');
    const twisty = el('span', 'twisty');
    const count = el('span', 'count');
    head.append(twisty, el('span', 'name', c.label), count);
    const body = el('div', 'body');
    node.append(head, body);
    head.addEventListener('click', () => {
      c.open = !isOpen(c);
      renderContainer(c);
      if (c.visible && c.open) for (const a of c.attrs.values()) showSpark(a);
    });
    c.view = { gen, node, head, twisty, count, body };
    node.kovaContainer = c;
    visibility.observe(node);
    renderContainer(c);
    return node;
  }

  const ROW_PX = 18;
  function estimateHeight(c) {
    return ROW_PX * (1 + (isOpen(c) ? c.attrs.size + c.children.size : 0));
  }

  // cpu2 before cpu10.
  const collator = new Intl.Collator(undefined, { numeric: true });
  function sortedValues(map) {
    return [...map.keys()].sort(collator.compare).map((k) => map.get(k));
  }

  // Fills a container's view: its head and, when open, its attributes and
  // children (reusing the elements of those that are still alive).
  function renderContainer(c) {
    const v = c.view;
    if (c !== root) {
      v.twisty.textContent = isOpen(c) ? '▾' : '▸';
      v.count.textContent = c.attrs.size + ' attr' + (c.attrs.size === 1 ? '' : 's') +
        (c.children.size ? ', ' + c.children.size + ' sub' : '');
    }
    // Off-screen containers are not laid out (content-visibility); this is
    // the height they are given meanwhile, until the browser knows better.
    if (c !== root) v.node.style.setProperty('contain-intrinsic-size', 'auto ' + estimateHeight(c) + 'px');
    if (!isOpen(c)) { v.body.replaceChildren(); v.body.hidden = true; return; }
    v.body.hidden = false;
    const parts = [];
    for (const a of sortedValues(c.attrs)) parts.push(a.view && a.view.gen === gen ? a.view.row : attrRow(a, false));
    for (const child of sortedValues(c.children)) {
      parts.push(child.view && child.view.gen === gen ? child.view.node : containerNode(child));
    }
    if (!parts.length && c === root) parts.push(el('div', 'empty', synced ? 'the tree is empty' : 'waiting for the tree…'));
    v.body.replaceChildren(...parts);
  }

  function renderTree() {
    gen++;
    visibility.disconnect();
    structDirty.clear();
    countDirty.clear();
    if (filterText) {
      treeEl.replaceChildren();
      treeEl.hidden = true;
      matchesEl.hidden = false;
      renderMatches();
      return;
    }
    matchesEl.replaceChildren();
    matchesEl.hidden = true;
    treeEl.hidden = false;
    if (!synced) {
      // Open states are chosen by the size of the whole tree, so nothing is
      // shown before the snapshot is complete.
      treeEl.replaceChildren(el('div', 'empty', 'receiving the tree… ' + attrCount + ' attributes'));
      return;
    }
    const body = el('div', 'root');
    root.view = { gen, node: body, body };
    root.visible = true;
    renderContainer(root);
    treeEl.replaceChildren(body);
  }

  function renderMatches() {
    const needle = filterText.toLowerCase();
    const rows = [];
    let total = 0;
    for (const c of containers.values()) {
      const pathHit = c.path.toLowerCase().includes(needle);
      for (const a of c.attrs.values()) {
        if (!pathHit && !a.name.toLowerCase().includes(needle)) continue;
        if (++total <= MAX_MATCHES_SHOWN) rows.push(a);
      }
    }
    rows.sort((x, y) => (x.container.path < y.container.path ? -1 : x.container.path > y.container.path ? 1 :
      x.name < y.name ? -1 : x.name > y.name ? 1 : 0));
    const parts = rows.map((a) => attrRow(a, true));
    const note = total === 0 ? 'no attribute matches' :
      total > rows.length ? 'showing ' + rows.length + ' of ' + total + ' matches: narrow the filter' :
      total + ' match' + (total === 1 ? '' : 'es');
    parts.unshift(el('div', 'note', note));
    matchesEl.replaceChildren(...parts);
  }

  function drawSpark(a) {
    const v = a.view;
    if (!v || v.gen !== gen || !isNumeric(a.value)) return;
    if (!(filterText ? v.visible : a.container.visible)) return;
    if (!v.canvas) {
      v.canvas = document.createElement('canvas');
      v.canvas.width = 64; v.canvas.height = 14;
      v.row.appendChild(v.canvas);
    }
    const ctx = v.canvas.getContext('2d');
    ctx.clearRect(0, 0, 64, 14);
    const h = a.history;
    if (h.length < 2) return;
    let lo = Infinity, hi = -Infinity;
    for (const p of h) { if (p[1] < lo) lo = p[1]; if (p[1] > hi) hi = p[1]; }
    const t0 = h[0][0], span = Math.max(1, h[h.length - 1][0] - t0), range = hi - lo || 1;
    ctx.strokeStyle = '#2f6fb0';
    ctx.lineWidth = 1;
    ctx.beginPath();
    h.forEach((p, i) => {
      const x = ((p[0] - t0) / span) * 63 + 0.5;
      const y = 13 - ((p[1] - lo) / range) * 12 + 0.5;
      if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    });
    ctx.stroke();
  }

  // Sparklines are drawn only while their row is on screen (a container,
  // or a row of the filter's matches); the first time, the attribute's
  // history is fetched from kova-web.
  const visibility = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      const c = entry.target.kovaContainer;
      if (c) {
        if (!c.view || c.view.node !== entry.target) continue;
        c.visible = entry.isIntersecting;
        if (c.visible && isOpen(c)) for (const a of c.attrs.values()) showSpark(a);
        continue;
      }
      for (const a of entry.target.kovaAttrs || []) {
        if (!a.view || a.view.row !== entry.target) continue;
        a.view.visible = entry.isIntersecting;
        if (entry.isIntersecting) showSpark(a);
      }
    }
  });

  function showSpark(a) {
    if (!a.view || a.view.gen !== gen || !isNumeric(a.value)) return;
    if (!a.fetched) fetchHistory(a);
    drawSpark(a);
  }

  const historyQueue = [];
  let historyInFlight = 0;
  function fetchHistory(a) {
    a.fetched = true;
    historyQueue.push(a);
    pumpHistory();
  }
  function pumpHistory() {
    while (historyInFlight < 4 && historyQueue.length) {
      const a = historyQueue.shift();
      if (a.container.attrs.get(a.name) !== a) continue;
      historyInFlight++;
      const url = '/api/v1/history?path=' + encodeURIComponent(a.container.path) + '&name=' + encodeURIComponent(a.name);
      fetch(url).then((r) => (r.ok ? r.json() : null)).then((json) => {
        if (!json || !Array.isArray(json.samples)) return;
        const last = json.samples.length ? json.samples[json.samples.length - 1][0] : 0;
        const live = a.history.filter((p) => p[0] > last);
        a.history = json.samples.concat(live).slice(-MAX_SPARK_POINTS);
        drawSpark(a);
      }).catch(() => {}).finally(() => { historyInFlight--; pumpHistory(); });
    }
  }

  // ---- the frame ----------------------------------------------------------
  const stats = { frames: 0, frameMsTotal: 0, frameMsMax: 0, longFrames: 0, changes: 0, synced: false };
  stats.reset = () => { stats.frames = 0; stats.frameMsTotal = 0; stats.frameMsMax = 0; stats.longFrames = 0; stats.changes = 0; };
  window.kovaStats = stats;

  function frame() {
    scheduled = false;
    const t0 = performance.now();
    if (filterText && refilterAt && t0 >= refilterAt) { refilterAt = 0; fullRender = true; }
    if (fullRender) {
      fullRender = false;
      renderTree();
    } else {
      for (const c of structDirty) if (c.view && c.view.gen === gen && containers.get(c.path) === c) renderContainer(c);
      for (const c of countDirty) if (c.view && c.view.gen === gen && !structDirty.has(c) && c !== root) renderContainer(c);
    }
    structDirty.clear();
    countDirty.clear();
    for (const a of valueDirty) {
      const v = a.view;
      if (!v || v.gen !== gen) continue;
      v.valueEl.textContent = formatValue(a.value);
      v.row.classList.add('changed');
      flashing.set(v.row, t0 + FLASH_MS);
      drawSpark(a);
    }
    valueDirty.clear();
    for (const [row, until] of flashing) {
      if (until <= t0) { row.classList.remove('changed'); flashing.delete(row); }
    }
    countsEl.textContent = containers.size - 1 + ' containers · ' + attrCount + ' attributes';
    const ms = performance.now() - t0;
    stats.frames++;
    stats.frameMsTotal += ms;
    if (ms > stats.frameMsMax) stats.frameMsMax = ms;
    if (ms > 50) stats.longFrames++;
    if (flashing.size || refilterAt) schedule();
  }

  // ---- alerts -------------------------------------------------------------
  const SEVERITIES = ['info', 'warning', 'error', 'critical'];
  function addAlert(alert) {
    const severity = typeof alert.severity === 'string' && SEVERITIES.includes(alert.severity) ? alert.severity : 'info';
    const li = el('li', severity);
    const meta = el('div', 'meta');
    const when = typeof alert.time === 'number' ? new Date(alert.time / 1000).toLocaleString() : '';
    meta.append(el('span', 'sev', String(alert.severity)), el('span', 'origin', String(alert.origin)),
      document.createTextNode(when ? ' · ' + when : ''));
    li.append(meta, el('div', 'text', String(alert.text)));
    if (Array.isArray(alert.details) && alert.details.length) {
      li.append(el('div', 'meta', alert.details.map((d) => String(d.name) + '=' + formatValue(d.value)).join('  ')));
    }
    alertsEl.prepend(li);
    while (alertsEl.childElementCount > MAX_ALERTS_SHOWN) alertsEl.lastElementChild.remove();
  }

  function loadAlerts() {
    fetch('/api/v1/alerts').then((r) => r.json()).then((json) => {
      alertsEl.replaceChildren();
      for (const alert of json.alerts || []) addAlert(alert);
    }).catch(() => {});
  }

  // ---- connection ---------------------------------------------------------
  function showStatus(status) {
    if (status.connected) {
      bannerEl.className = 'banner connected';
      bannerEl.textContent = 'connected to ' + status.daemon;
    } else {
      bannerEl.className = 'banner disconnected';
      bannerEl.textContent = 'not connected to the daemon' + (status.daemon ? ' (' + status.daemon + ')' : '') +
        (status.error ? ': ' + status.error : '') + ' — showing the last tree received';
    }
  }

  function parse(e) {
    try { return JSON.parse(e.data); } catch (err) { return null; }
  }

  function applyTree(json) {
    for (const path of Object.keys(json.containers || {})) {
      const attrs = json.containers[path];
      ensureContainer(path);
      for (const name of Object.keys(attrs)) setAttribute(path, name, attrs[name], false);
    }
    if (!filterText) { fullRender = true; schedule(); }
  }

  function applyChange(change) {
    stats.changes++;
    switch (change.event) {
      case 'create': ensureContainer(change.path); break;
      case 'delete': deleteContainer(change.path); break;
      case 'set': setAttribute(change.path, change.name, change.value, true); break;
      case 'unset': deleteAttribute(change.path, change.name); break;
    }
  }

  function connect() {
    const source = new EventSource('/api/v1/events');
    source.addEventListener('open', () => { clearModel(true); loadAlerts(); });
    source.addEventListener('status', (e) => { const s = parse(e); if (s) showStatus(s); });
    source.addEventListener('reset', () => clearModel(false));
    source.addEventListener('tree', (e) => { const t = parse(e); if (t) applyTree(t); });
    source.addEventListener('synced', () => { synced = true; stats.synced = true; fullRender = true; schedule(); });
    source.addEventListener('change', (e) => { const c = parse(e); if (c) applyChange(c); });
    source.addEventListener('alert', (e) => { const a = parse(e); if (a) addAlert(a); });
    source.addEventListener('error', () => {
      if (source.readyState !== EventSource.OPEN) {
        bannerEl.className = 'banner waiting';
        bannerEl.textContent = 'kova-web is not reachable; trying again…';
      }
    });
  }

  // ---- controls -----------------------------------------------------------
  let filterTimer = 0;
  filterEl.addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(() => { filterText = filterEl.value.trim(); fullRender = true; schedule(); }, 150);
  });
  $('expand').addEventListener('click', () => {
    for (const c of containers.values()) c.open = true;
    fullRender = true; schedule();
  });
  $('collapse').addEventListener('click', () => {
    for (const c of containers.values()) c.open = false;
    fullRender = true; schedule();
  });

  clearModel(true);
  connect();
})();
