// status.js - keeps the status page live: every second it reads
// /status.json (with the page's token, when it was given one) and redraws
// the facts, the plugins table, the notices and the two charts.
'use strict';

const token = new URLSearchParams(location.search).get('token');
const UPDATE_EVERY_MS = 1000;
const MIB = 1024 * 1024;

function text(id, value) {
  document.getElementById(id).textContent = value;
}

function sum(values) {
  return Object.values(values || {}).reduce((a, b) => a + b, 0);
}

function megabytes(bytes) {
  return bytes === null || bytes === undefined ? 'unknown' : (bytes / MIB).toFixed(1) + ' MiB';
}

// The threshold is drawn only while it is within this factor of the
// largest allocation shown; farther above, it is given as a number and the
// chart's scale follows the allocation.
const THRESHOLD_DRAWN_WITHIN = 4;

function healthText(health) {
  if (!health) return 'unknown';
  return health.state + (health.reason ? ': ' + health.reason : '');
}

function shareText(share) {
  return share === null || share === undefined ? '-' : share.toFixed(0) + ' %';
}

// The file of the plugin with the largest share of delivery time.
function busiestOf(modules) {
  let busiest = '';
  let most = 0;
  for (const module of modules) {
    if (module.delivery_share_percent > most) {
      most = module.delivery_share_percent;
      busiest = module.file;
    }
  }
  return busiest;
}

// One row of the plugins table, the columns as the server renders them.
function pluginCells(module) {
  const c = module.counters;
  const d = module.description;
  return [
    [module.file, ''],
    [module.id, 'id'],
    [d ? d.name + (d.version ? ' ' + d.version : '') + (d.summary ? ': ' + d.summary : '') : '', ''],
    [module.opened ? 'yes (' + module.open_code + ')' : 'no', ''],
    [healthText(module.health), 'health-' + (module.health ? module.health.state : 'unknown')],
    [shareText(module.delivery_share_percent), 'number'],
    [String((c.plugin_write_calls ?? 0) + (c.plugin_ioctl_calls ?? 0)), 'number'],
    [String(sum(c.plugin_posted_messages)), 'number'],
    [String(sum(c.plugin_refused_posts)), 'number'],
    [String(c.plugin_kept_payloads ?? 0) + ' (' + (c.plugin_kept_payloads_bytes ?? 0) + ' bytes)', 'number'],
    [(c.plugin_inside_calls_seconds ?? 0).toFixed(1) + ' s', 'number'],
  ];
}

// One row of the cameras table, the columns as the server renders them.
function cameraCells(camera) {
  const segment = camera.last_segment;
  return [
    [camera.name, ''],
    [camera.plugin, ''],
    [camera.connected ? 'yes' : 'no', camera.connected ? 'health-ok' : 'health-failed'],
    [camera.frames_per_second.toFixed(1), 'number'],
    [camera.bytes_per_second.toFixed(0), 'number'],
    [String(camera.dropped_frames), 'number'],
    [segment ? segment.end + '  ' + segment.path : 'none yet', ''],
  ];
}

// A table's body from its items: cellsOf gives [text, class] per column,
// classOf the row's class.
function renderTable(selector, items, cellsOf, classOf) {
  const rows = items.map((item) => {
    const row = document.createElement('tr');
    const rowClass = classOf(item);
    if (rowClass) row.className = rowClass;
    for (const [value, kind] of cellsOf(item)) {
      const cell = document.createElement('td');
      cell.textContent = value;
      if (kind) cell.className = kind;
      row.appendChild(cell);
    }
    return row;
  });
  document.querySelector(selector).replaceChildren(...rows);
}

function renderPlugins(modules) {
  const busiest = busiestOf(modules);
  renderTable('#plugins tbody', modules, pluginCells,
    (module) => (busiest !== '' && module.file === busiest ? 'busiest' : ''));
}

function renderCameras(cameras) {
  renderTable('#cameras tbody', cameras, cameraCells, () => '');
}

function renderNotices(notices) {
  const list = document.getElementById('notices');
  const items = notices.slice().reverse().map((notice) => {
    const item = document.createElement('li');
    item.textContent = notice.time + '  ' + notice.text;
    return item;
  });
  if (items.length === 0) {
    const item = document.createElement('li');
    item.textContent = 'none yet';
    items.push(item);
  }
  list.replaceChildren(...items);
}

function renderFacts(status) {
  const health = document.getElementById('health');
  health.textContent = status.health.reason;
  health.className = 'badge ' + (status.health.ok ? 'ok' : 'bad');
  const ready = document.getElementById('ready');
  ready.textContent = [status.ready.ready ? 'ready' : 'not ready', ...status.ready.reasons].join('; ');
  ready.className = 'badge ' + (status.ready.ready ? 'ok' : 'bad');
  const t = status.throttling;
  text('uptime', status.server.uptime_seconds === null ? 'unknown' : status.server.uptime_seconds + ' s');
  text('throttling', t === null ? 'unknown' : (t.enabled ? 'enabled' : 'disabled') + ', ' + (t.active ? 'throttling now' : 'not throttling'));
  text('memory', t === null ? 'unknown' : megabytes(t.allocated_bytes) + ' of ' + megabytes(t.threshold_bytes));
  text('queue', status.bus === null ? 'unknown' : String(status.bus.queue_depth));
  text('delivered', status.bus === null ? 'unknown' : String(status.bus.delivered_messages));
}

function lineChart(canvasId, datasets, yTitle) {
  if (typeof Chart === 'undefined') return null;
  return new Chart(document.getElementById(canvasId), {
    type: 'line',
    data: { labels: [], datasets: datasets.map((d) => ({ label: d.label, borderColor: d.colour, backgroundColor: d.colour, data: [], pointRadius: 0, borderWidth: 2, borderDash: d.dash || [] })) },
    options: {
      animation: false,
      maintainAspectRatio: false,
      scales: { x: { ticks: { maxTicksLimit: 6 } }, y: { beginAtZero: true, title: { display: true, text: yTitle } } },
    },
  });
}

const charts = {
  messages: lineChart('messages-chart', [
    { label: 'delivered', colour: '#1565c0' },
    { label: 'posted', colour: '#ef6c00' },
  ], 'messages / s'),
  memory: lineChart('memory-chart', [
    { label: 'allocated', colour: '#2e7d32' },
    { label: 'threshold', colour: '#c62828', dash: [6, 4] },
  ], 'MiB'),
};

// Whether the threshold line is drawn: only while it is near the data.
// Far above, the note beside the title gives it as a number.
function thresholdDrawn(history) {
  const allocated = Math.max(0, ...history.map((s) => s.allocated_bytes || 0));
  const threshold = Math.max(0, ...history.map((s) => s.threshold_bytes || 0));
  const drawn = threshold === 0 || threshold <= allocated * THRESHOLD_DRAWN_WITHIN;
  text('memory-threshold', drawn || history.length === 0 ? '' : '(threshold ' + megabytes(threshold) + ', far above: not drawn)');
  return drawn;
}

function renderCharts(history) {
  const labels = history.map((s) => new Date(s.time_ms).toLocaleTimeString());
  const drawn = thresholdDrawn(history);
  const series = {
    messages: [history.map((s) => s.delivered_per_second), history.map((s) => s.posted_per_second)],
    memory: [history.map((s) => (s.allocated_bytes === null ? null : s.allocated_bytes / MIB)), drawn ? history.map((s) => s.threshold_bytes / MIB) : []],
  };
  for (const [name, chart] of Object.entries(charts)) {
    if (chart === null) continue;
    chart.data.labels = labels;
    series[name].forEach((data, k) => { chart.data.datasets[k].data = data; });
    chart.update();
  }
}

async function update() {
  try {
    const answer = await fetch('status.json', { headers: token ? { Authorization: 'Bearer ' + token } : {}, cache: 'no-store' });
    if (!answer.ok) throw new Error('status ' + answer.status);
    const status = await answer.json();
    renderFacts(status);
    renderPlugins(status.modules);
    renderCameras(status.cameras);
    renderNotices(status.notices);
    renderCharts(status.history);
    text('updated', new Date().toLocaleTimeString());
    document.body.dataset.updates = String(Number(document.body.dataset.updates || 0) + 1);
  } catch (failure) {
    const health = document.getElementById('health');
    health.textContent = 'no answer from the server (' + failure.message + ')';
    health.className = 'badge bad';
  }
  setTimeout(update, UPDATE_EVERY_MS);
}

update();
