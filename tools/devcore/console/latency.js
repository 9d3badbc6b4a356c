// latency.js - the state page's chart of the exchanges with the preference server, drawn
// with uPlot from the telemetry records the plug-in posts (one per exchange): latency
// over time, one series per kind of exchange (the record's type without its outcome:
// SAVE, RECEIVE), failures marked apart, and beside it the count by outcome and HTTP
// status. Records come from /devcore/telemetry and live from the event stream; their
// number tells a record seen twice.

import { element } from './common.js';

// The core keeps its latest 10,000 records: the chart keeps no more.
const kMaxExchanges = 10000;
const kColors = ['#2463eb', '#0f9d8a', '#8a4fd8', '#d08400', '#5d6778', '#c2185b'];
const kFailure = '#d92d20';

/** One exchange from its telemetry record; null for a record that is not one. */
function exchangeOf(record) {
  const fields = record?.fields;
  if (!fields || typeof fields !== 'object' || typeof fields.type !== 'string') return null;
  const outcome = typeof fields.status === 'string' ? fields.status : 'UNKNOWN';
  const kind = fields.type.endsWith(`_${outcome}`) ? fields.type.slice(0, -(outcome.length + 1)) : fields.type;
  const latency = Number.parseFloat(fields.latency);
  return {
    number: record.number,
    x: (Number.isFinite(record.epochMs) ? record.epochMs : Date.now()) / 1000,
    kind,
    outcome,
    http: typeof fields.details === 'string' && fields.details ? fields.details : 'no answer',
    latency: Number.isFinite(latency) ? latency : null,
    failed: outcome !== 'SUCCESS',
  };
}

export class LatencyChart {
  /**
   * `uPlot` is the library's constructor (null when it is not installed: only the counts
   * are kept); `container` receives the chart, `counts` (a table) the count by status,
   * `badge` the number of exchanges.
   */
  constructor(uPlot, container, counts, badge) {
    this.uPlot = uPlot;
    this.container = container;
    this.counts = counts;
    this.badge = badge;
    this.exchanges = new Map();  // number -> exchange
    this.plot = null;
    this.kinds = [];
    this.pending = false;
    new ResizeObserver(() => this.plot?.setSize(this.size())).observe(container);
  }

  /** Takes a telemetry record; one already seen (by its number) is ignored. */
  add(record) {
    const exchange = exchangeOf(record);
    if (!exchange || this.exchanges.has(exchange.number)) return;
    this.exchanges.set(exchange.number, exchange);
    if (this.exchanges.size > kMaxExchanges) {
      let oldest = null;
      for (const e of this.exchanges.values()) if (!oldest || e.x < oldest.x) oldest = e;
      this.exchanges.delete(oldest.number);
    }
    // Records arrive in bursts (a page load brings thousands): draw once per frame.
    if (!this.pending) {
      this.pending = true;
      requestAnimationFrame(() => {
        this.pending = false;
        this.draw();
      });
    }
  }

  size() {
    return { width: Math.max(300, this.container.clientWidth), height: 280 };
  }

  draw() {
    const all = [...this.exchanges.values()].sort((a, b) => a.x - b.x || a.number - b.number);
    const kinds = [...new Set(all.map((e) => e.kind))].sort();
    // uPlot wants one x array and, per series, a value or null at each x.
    const xs = all.map((e) => e.x);
    const series = kinds.map((kind) => all.map((e) => (e.kind === kind ? e.latency : null)));
    const failures = all.map((e) => (e.failed ? e.latency : null));
    const data = [xs, ...series, failures];
    if (!this.uPlot) {
      // Without the library the counts still follow.
    } else if (!this.plot || kinds.join('\n') !== this.kinds.join('\n')) {
      this.kinds = kinds;
      this.plot?.destroy();
      this.plot = new this.uPlot(this.options(kinds), data, this.container);
    } else {
      this.plot.setData(data);
    }
    const points = series.reduce((sum, values) => sum + values.filter((v) => v !== null).length, 0);
    this.container.dataset.points = String(points);
    this.container.dataset.failures = String(failures.filter((v) => v !== null).length);
    this.badge.textContent = String(all.length);
    this.showCounts(all);
  }

  options(kinds) {
    return {
      ...this.size(),
      scales: { x: { time: true } },
      axes: [{}, { label: 'latency (ms)', size: 60 }],
      series: [
        { label: 'time' },
        ...kinds.map((kind, i) => ({
          label: kind,
          stroke: kColors[i % kColors.length],
          width: 1.5,
          spanGaps: true,
          points: { show: true, size: 6 },
          value: (u, v) => (v === null ? '\u2014' : `${v} ms`),
        })),
        {
          label: 'failures',
          stroke: kFailure,
          fill: kFailure,
          width: 0,
          paths: () => null,  // points only, larger and red, over the series' own
          points: { show: true, size: 11, width: 2, stroke: kFailure, fill: '#fdecea' },
          value: (u, v) => (v === null ? '\u2014' : `${v} ms`),
        },
      ],
      legend: { live: true },
    };
  }

  /** Exchanges counted by outcome and HTTP status, with their total. */
  showCounts(all) {
    const byStatus = new Map();
    for (const e of all) {
      const key = `${e.outcome}\n${e.http}`;
      byStatus.set(key, (byStatus.get(key) ?? 0) + 1);
    }
    const rows = [...byStatus.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([key, count]) => {
      const [outcome, http] = key.split('\n');
      return element('tr', { className: outcome, 'data-outcome': outcome, 'data-http': http, 'data-count': count },
        element('td', {}, outcome), element('td', {}, http), element('td', { className: 'count' }, count));
    });
    const total = element('tr', { className: 'total' },
      element('td', {}, 'all'), element('td', {}), element('td', { className: 'count' }, all.length));
    this.counts.tBodies[0].replaceChildren(...rows, total);
  }
}
