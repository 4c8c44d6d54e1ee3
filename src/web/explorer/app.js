// The block explorer: one page that renders the view its path names, reading the chain through
// the node's JSON-RPC (POST /rpc) and, on the front page, following new blocks over its
// WebSocket (/ws). No build step and nothing loaded from elsewhere.
'use strict';

const CHART_BLOCKS = 100;
const TABLE_BLOCKS = 20;
const main = document.getElementById('main');
let nextId = 0;

async function rpc(method, params = []) {
  const res = await fetch('/rpc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', method, params, id: ++nextId }),
  });
  const doc = await res.json();
  if (doc.error) throw new Error(doc.error.message);
  return doc.result;
}

// el('a', {href: '/x'}, 'text', child): an element with attributes and children.
function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

const link = (href, text, cls = '') => el('a', { href, class: cls }, text);
const short = (h) => h.slice(0, 10) + '…' + h.slice(-8);
const blockLink = (h) => link('/block/' + h, '#' + h);
const addrLink = (a, full = false) => link('/address/' + a, full ? a : short(a), 'hash');
const txLink = (h, full = false) => link('/tx/' + h, full ? h : short(h), 'hash');

function whenText(ts) {
  const d = new Date(ts * 1000);
  const ago = Math.max(0, Math.round(Date.now() / 1000 - ts));
  return d.toISOString().replace('T', ' ').slice(0, 19) + ' UTC (' + ago + ' s ago)';
}

// A time with its age; the age goes on counting while the page is open (see tick).
function when(ts) {
  return el('span', { 'data-ts': ts }, whenText(ts));
}

function tick() {
  for (const e of document.querySelectorAll('[data-ts]')) e.textContent = whenText(Number(e.dataset.ts));
}
setInterval(tick, 1000);

// Wei to TAVIK exactly: every significant decimal, trailing zeros dropped; never rounded.
function tavik(wei) {
  const neg = wei < 0n;
  if (neg) wei = -wei;
  const unit = 10n ** 18n;
  const frac = (wei % unit).toString().padStart(18, '0').replace(/0+$/, '');
  return (neg ? '-' : '') + (wei / unit).toString() + (frac ? '.' + frac : '') + ' TAVIK';
}

function fields(rows) {
  const dl = el('dl', { class: 'fields' });
  for (const [k, v] of rows) dl.append(el('dt', {}, k), el('dd', {}, v));
  return dl;
}

function show(...nodes) {
  main.replaceChildren(...nodes);
}

function fail(what, err) {
  show(el('h1', {}, what), el('p', { class: 'error', id: 'error' }, err.message || String(err)));
}

// ---- front page -------------------------------------------------------------------------

const home = { blocks: new Map(), head: -1 };

async function renderHome() {
  const head = parseInt(await rpc('orvane_blockNumber'), 16);
  const headEl = el('div', { class: 'value', id: 'head-height' }, head);
  const lastEl = el('div', { class: 'value', id: 'last-interval' }, '–');
  const txsEl = el('div', { class: 'value', id: 'recent-txs' }, '–');
  const liveEl = el('span', { class: 'muted', id: 'live' }, 'connecting…');
  const tbody = el('tbody', { id: 'blocks' });
  const canvas = el('canvas', { id: 'chart', width: 1000, height: 220 });
  home.headEl = headEl;
  home.lastEl = lastEl;
  home.txsEl = txsEl;
  home.tbody = tbody;
  home.canvas = canvas;
  home.head = head;
  show(
    el('h1', {}, 'Chain ORVANE ', liveEl),
    el('div', { class: 'cards' },
      el('div', { class: 'card' }, el('div', { class: 'label' }, 'Head height'), headEl),
      el('div', { class: 'card' }, el('div', { class: 'label' }, 'Last block interval'), lastEl),
      el('div', { class: 'card' }, el('div', { class: 'label' }, `Transactions, last ${CHART_BLOCKS} blocks`), txsEl)),
    el('div', { class: 'panel' },
      el('div', { class: 'legend' },
        el('span', {}, el('i', { style: 'background:#2b59c3' }), 'transactions per block'),
        el('span', {}, el('i', { style: 'background:#e07b39' }), 'seconds since the previous block')),
      canvas),
    el('div', { class: 'panel' },
      el('table', {},
        el('thead', {}, el('tr', {}, el('th', {}, 'Height'), el('th', {}, 'Hash'), el('th', {}, 'Txs'),
          el('th', {}, 'Validator'), el('th', {}, 'Time'))),
        tbody)));
  // When the head showed, from the start of navigation (read by bench/web/explorer_load.sh).
  document.body.dataset.headMs = Math.round(performance.now());
  console.info('explorer: head shown after ' + document.body.dataset.headMs + ' ms');
  follow();

  const from = Math.max(0, head - CHART_BLOCKS);
  const heights = [];
  for (let h = head; h >= from; h--) heights.push(h);
  const blocks = await Promise.all(heights.map((h) => rpc('orvane_getBlockByNumber', ['0x' + h.toString(16)]).catch(() => null)));
  for (const b of blocks) if (b) home.blocks.set(b.height, b);
  redraw(false);
}

// A notification skipped by a reconnect or a slow socket leaves heights unseen between the
// last block shown and the new one: they are fetched, so the list never has a gap.
async function addBlock(b) {
  const missing = [];
  for (let h = Math.max(home.head + 1, b.height - CHART_BLOCKS); h < b.height; h++) {
    if (!home.blocks.has(h)) missing.push(h);
  }
  const fetched = await Promise.all(missing.map((h) => rpc('orvane_getBlockByNumber', ['0x' + h.toString(16)]).catch(() => null)));
  for (const f of fetched) if (f) home.blocks.set(f.height, f);
  home.blocks.set(b.height, b);
  for (const h of home.blocks.keys()) if (h <= b.height - CHART_BLOCKS - 1) home.blocks.delete(h);
  if (b.height > home.head) {
    home.head = b.height;
    home.headEl.textContent = b.height;
  }
  redraw(true);
}

function redraw(fresh) {
  const sorted = [...home.blocks.values()].sort((a, b) => b.height - a.height);
  const rows = sorted.slice(0, TABLE_BLOCKS).map((b, i) => el('tr', { class: fresh && i === 0 ? 'fresh' : '' },
    el('td', {}, blockLink(b.height)),
    el('td', {}, link('/block/' + b.hash, short(b.hash), 'hash')),
    el('td', {}, b.txCount),
    el('td', {}, addrLink(b.validator)),
    el('td', { class: 'muted' }, when(b.timestamp))));
  home.tbody.replaceChildren(...rows);
  if (sorted.length > 1) home.lastEl.textContent = (sorted[0].timestamp - sorted[1].timestamp) + ' s';
  home.txsEl.textContent = sorted.slice(0, CHART_BLOCKS).reduce((n, b) => n + b.txCount, 0);
  drawChart(sorted.slice(0, CHART_BLOCKS + 1).reverse());
}

// Bars: transactions per block; line: seconds since the block before.
function drawChart(blocks) {
  const c = home.canvas;
  const g = c.getContext('2d');
  const W = c.width, H = c.height, L = 40, R = 40, T = 10, B = 24;
  g.clearRect(0, 0, W, H);
  const shown = blocks.slice(1);
  if (shown.length === 0) return;
  const intervals = shown.map((b, i) => b.timestamp - blocks[i].timestamp);
  const maxTx = Math.max(1, ...shown.map((b) => b.txCount));
  const maxGap = Math.max(1, ...intervals);
  const step = (W - L - R) / Math.max(shown.length, 20);
  const y = (v, max) => H - B - (v / max) * (H - T - B);
  g.font = '12px system-ui, sans-serif';
  g.fillStyle = '#6b7385';
  g.strokeStyle = '#e3e6ee';
  g.beginPath();
  g.moveTo(L, H - B);
  g.lineTo(W - R, H - B);
  g.stroke();
  g.fillText(String(maxTx), 4, T + 10);
  g.fillText('0', 4, H - B);
  g.fillText(maxGap + ' s', W - R + 4, T + 10);
  g.fillText('#' + shown[0].height, L, H - 6);
  const lastLabel = '#' + shown[shown.length - 1].height;
  g.fillText(lastLabel, W - R - g.measureText(lastLabel).width, H - 6);
  g.fillStyle = '#2b59c3';
  shown.forEach((b, i) => {
    const top = y(b.txCount, maxTx);
    g.fillRect(L + i * step + 1, top, Math.max(1, step - 2), H - B - top);
  });
  g.strokeStyle = '#e07b39';
  g.lineWidth = 2;
  g.beginPath();
  intervals.forEach((v, i) => {
    const px = L + i * step + step / 2;
    if (i === 0) g.moveTo(px, y(v, maxGap));
    else g.lineTo(px, y(v, maxGap));
  });
  g.stroke();
}

// Follows new heads over the WebSocket; reconnects after a pause when the node goes away.
function follow() {
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
  const live = document.getElementById('live');
  ws.onopen = () => ws.send(JSON.stringify({ jsonrpc: '2.0', method: 'orvane_subscribe', params: ['newBlocks'], id: 1 }));
  ws.onmessage = (ev) => {
    const msg = JSON.parse(ev.data);
    if (msg.id === 1) {
      live.textContent = 'live';
      live.className = 'live muted';
    } else if (msg.method === 'orvane_subscription') {
      addBlock(msg.params.result);
    }
  };
  ws.onclose = () => {
    live.textContent = 'reconnecting…';
    live.className = 'muted';
    setTimeout(follow, 2000);
  };
}

// ---- block, transaction, address ---------------------------------------------------------

const ZERO_ADDRESS = '0x' + '0'.repeat(40);
// How many of a block's transactions are shown with their sender, recipient, value and status;
// the rest by hash only, so a full block does not cost a browser tens of thousands of requests.
const BLOCK_TX_DETAILS = 200;

// A block's transactions: each one's from, to, value and status, read with its receipt.
async function blockTxsTable(hashes) {
  const detailed = hashes.slice(0, BLOCK_TX_DETAILS);
  const views = await Promise.all(detailed.map((h) => Promise.allSettled([
    rpc('orvane_getTransactionByHash', [h]), rpc('orvane_getReceipt', [h])])));
  const rows = hashes.map((h, i) => {
    const cells = [el('td', { class: 'muted' }, i), el('td', {}, txLink(h))];
    const [tx, receipt] = i < views.length ? views[i] : [];
    if (tx && tx.status === 'fulfilled') {
      const t = tx.value;
      const status = receipt.status !== 'fulfilled' ? el('span', { class: 'muted' }, 'unknown')
        : receipt.value.success ? el('span', { class: 'ok' }, 'success') : el('span', { class: 'bad' }, 'failed');
      cells.push(el('td', {}, addrLink(t.from)),
        el('td', {}, t.to === ZERO_ADDRESS ? 'contract creation' : addrLink(t.to)),
        el('td', {}, t.value === '<nil>' ? t.value : tavik(BigInt(t.value))),
        el('td', {}, status));
    }
    return el('tr', { class: 'tx-row' }, ...cells);
  });
  return el('table', { id: 'block-txs' },
    el('thead', {}, el('tr', {}, el('th', {}, '#'), el('th', {}, 'Transaction'), el('th', {}, 'From'),
      el('th', {}, 'To'), el('th', {}, 'Value'), el('th', {}, 'Status'))),
    el('tbody', {}, ...rows));
}

async function renderBlock(id) {
  let b;
  if (/^0x[0-9a-fA-F]{64}$/.test(id)) b = await rpc('orvane_getBlockByHash', [id]);
  else if (/^[0-9]+$/.test(id)) b = await rpc('orvane_getBlockByNumber', ['0x' + BigInt(id).toString(16)]);
  else throw new Error('not a block height or hash: ' + id);
  const txs = b.transactions.length === 0 ? el('p', { class: 'muted' }, 'No transactions.') : await blockTxsTable(b.transactions);
  show(
    el('h1', {}, 'Block #' + b.height),
    el('div', { class: 'panel' }, fields([
      ['Height', b.height],
      ['Hash', el('span', { class: 'hash', id: 'block-hash' }, b.hash)],
      ['Parent', b.height > 0 ? link('/block/' + b.prevBlockHash, b.prevBlockHash, 'hash') : el('span', { class: 'hash' }, b.prevBlockHash)],
      ['Time', when(b.timestamp)],
      ['Validator', addrLink(b.validator, true)],
      ['State root', el('span', { class: 'hash' }, b.stateRoot)],
      ['Transactions', b.txCount],
    ])),
    el('h2', {}, 'Transactions'),
    el('div', { class: 'panel' }, txs));
}


async function renderTx(hash) {
  const [tx, receipt, head] = await Promise.allSettled([rpc('orvane_getTransactionByHash', [hash]),
    rpc('orvane_getReceipt', [hash]), rpc('orvane_blockNumber')]);
  if (tx.status === 'rejected') throw tx.reason;
  const t = tx.value;
  const rows = [
    ['Hash', el('span', { class: 'hash', id: 'tx-hash' }, t.hash)],
    ['Status', t.pending ? el('span', { class: 'muted', id: 'tx-status' }, "pending (in the node's pool)")
      : receipt.status !== 'fulfilled' ? el('span', { class: 'muted', id: 'tx-status' }, 'unknown')
        : receipt.value.success ? el('span', { class: 'ok', id: 'tx-status' }, 'success')
          : el('span', { class: 'bad', id: 'tx-status' }, 'failed: ' + receipt.value.error)],
  ];
  if (!t.pending && t.height !== undefined) {
    rows.push(['Block', blockLink(t.height)]);
    if (head.status === 'fulfilled') rows.push(['Confirmations', el('span', { id: 'confirmations' }, parseInt(head.value, 16) - t.height + 1)]);
    if (t.timestamp !== undefined) rows.push(['Time', when(t.timestamp)]);
  }
  rows.push(
    ['From', addrLink(t.from, true)],
    ['To', t.to === ZERO_ADDRESS ? 'contract creation' : addrLink(t.to, true)],
    ['Value', t.value === '<nil>' ? t.value : el('span', { id: 'tx-value' }, tavik(BigInt(t.value)) + ' (' + t.value + ' wei)')],
    ['Nonce', t.nonce],
    ['Gas limit', t.gasLimit],
    ['Gas price', t.gasPrice + ' wei'],
    ['Data', el('span', { class: 'hash', id: 'tx-data' }, t.data || '0x')]);
  const nodes = [el('h1', {}, 'Transaction'), el('div', { class: 'panel' }, fields(rows))];
  if (receipt.status === 'fulfilled') {
    const r = receipt.value;
    const rrows = [['Gas used', r.gasUsed], ['Fee', tavik(BigInt(r.gasUsed) * BigInt(t.gasPrice))]];
    if (r.contractAddress) rrows.push(['Contract created', addrLink(r.contractAddress, true)]);
    if (r.logs && r.logs.length) rrows.push(['Logs', r.logs.length]);
    if (r.returnData && r.returnData !== '0x') rrows.push([r.success ? 'Return data' : 'Revert data', el('span', { class: 'hash' }, r.returnData)]);
    nodes.push(el('h2', {}, 'Receipt'), el('div', { class: 'panel', id: 'receipt' }, fields(rrows)));
    if (r.logs && r.logs.length) nodes.push(el('h2', {}, 'Logs'), el('div', { class: 'panel' }, logsTable(r.logs, false)));
  }
  show(...nodes);
}

// An address's transactions, newest first, a page at a time (older pages by ?before=height).
function historyTable(addr, list) {
  if (list.length === 0) return el('p', { class: 'muted', id: 'history-empty' }, 'No transactions.');
  const me = addr.toLowerCase();
  const rows = list.map((t) => {
    const dir = t.to === ZERO_ADDRESS ? 'create' : t.from === me && t.to === me ? 'self' : t.from === me ? 'out' : 'in';
    const other = dir === 'in' ? t.from : dir === 'create' ? (t.contractAddress || ZERO_ADDRESS) : t.to;
    return el('tr', { class: t.success === false ? 'failed' : '' },
      el('td', {}, blockLink(t.height)),
      el('td', {}, txLink(t.hash)),
      el('td', {}, dir),
      el('td', {}, addrLink(other)),
      el('td', {}, tavik(BigInt(t.value)) + (t.success === false ? ' (failed)' : '')),
      el('td', { class: 'muted' }, when(t.timestamp)));
  });
  return el('table', { id: 'history' },
    el('thead', {}, el('tr', {}, el('th', {}, 'Block'), el('th', {}, 'Transaction'), el('th', {}, ''),
      el('th', {}, 'Counterparty'), el('th', {}, 'Value'), el('th', {}, 'Time'))),
    el('tbody', {}, ...rows));
}

// Logs as hex: the emitting address (or the block and transaction), the topics, the data.
function logsTable(logs, withTx) {
  const rows = logs.map((l) => el('tr', {},
    el('td', {}, withTx ? blockLink(parseInt(l.blockNumber, 16)) : addrLink(l.address, true)),
    withTx ? el('td', {}, txLink(l.transactionHash)) : '',
    el('td', {}, typeof l.logIndex === 'string' ? parseInt(l.logIndex, 16) : l.logIndex),
    el('td', { class: 'hash' }, ...l.topics.map((t) => el('div', {}, t))),
    el('td', { class: 'hash' }, l.data)));
  return el('table', { class: 'logs' },
    el('thead', {}, el('tr', {}, el('th', {}, withTx ? 'Block' : 'Address'), withTx ? el('th', {}, 'Transaction') : '',
      el('th', {}, '#'), el('th', {}, 'Topics'), el('th', {}, 'Data'))),
    el('tbody', {}, ...rows));
}

// How many of a contract's newest logs its page shows, from at most the newest 10,000 blocks.
const RECENT_LOGS = 20;

const HISTORY_PAGE = 25;

async function renderAddress(addr) {
  const before = new URLSearchParams(location.search).get('before');
  const opts = { limit: HISTORY_PAGE };
  if (before && /^[0-9]+$/.test(before)) opts.before = Number(before);
  const [balance, nonce, code, history] = await Promise.all([
    rpc('orvane_getBalance', [addr]), rpc('orvane_getTransactionCount', [addr]), rpc('orvane_getCode', [addr]),
    rpc('orvane_getTransactionsByAddress', [addr, opts])]);
  const codeBytes = (code.length - 2) / 2;
  let recent = [];
  if (codeBytes > 0) {
    // A contract: its newest logs too; a node without the log index simply shows none.
    const head = parseInt(await rpc('orvane_blockNumber'), 16);
    const from = '0x' + Math.max(0, head - 9999).toString(16);
    recent = await rpc('orvane_getLogs', [{ fromBlock: from, toBlock: 'latest', address: addr }]).catch(() => []);
    recent = recent.slice(-RECENT_LOGS).reverse();
  }
  const older = history.length >= HISTORY_PAGE
    ? el('p', {}, link('/address/' + addr + '?before=' + history[history.length - 1].height, 'Older transactions')) : '';
  show(
    el('h1', {}, 'Address'),
    el('div', { class: 'panel' }, fields([
      ['Address', el('span', { class: 'hash', id: 'address' }, addr.toLowerCase())],
      ['Balance', el('span', { id: 'balance' }, tavik(BigInt(balance)))],
      ['Balance in wei', BigInt(balance).toString()],
      ['Nonce', parseInt(nonce, 16)],
      ['Contract code', codeBytes > 0 ? 'deployed (' + codeBytes + ' bytes)' : 'none'],
    ])),
    el('h2', {}, opts.before !== undefined ? 'Transactions before block #' + opts.before : 'Transactions'),
    el('div', { class: 'panel' }, historyTable(addr, history)),
    older,
    codeBytes > 0 ? el('h2', {}, 'Recent logs') : '',
    codeBytes > 0 ? el('div', { class: 'panel', id: 'recent-logs' }, recent.length ? logsTable(recent, true)
      : el('p', { class: 'muted' }, 'No logs in the newest 10,000 blocks.')) : '');
}

// ---- search and routing ------------------------------------------------------------------

async function search(q) {
  q = q.trim();
  if (/^[0-9]+$/.test(q)) return '/block/' + q;
  const hex = q.startsWith('0x') || q.startsWith('0X') ? q.slice(2) : q;
  if (/^[0-9a-fA-F]{40}$/.test(hex)) return '/address/0x' + hex.toLowerCase();
  if (/^[0-9a-fA-F]{64}$/.test(hex)) {
    const h = '0x' + hex.toLowerCase();
    try {
      await rpc('orvane_getBlockByHash', [h]);
      return '/block/' + h;
    } catch (e) {
      return '/tx/' + h;
    }
  }
  return null;
}

document.getElementById('search').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const q = document.getElementById('q').value;
  const target = await search(q);
  if (target) location.href = target;
  else fail('Nothing found', new Error('Enter a block height, a block or transaction hash (0x and 64 hex digits) or an address (0x and 40 hex digits).'));
});

function route() {
  const parts = location.pathname.split('/').filter(Boolean).map(decodeURIComponent);
  if (parts.length === 0) return renderHome().catch((e) => fail('Chain ORVANE', e));
  const [kind, id] = parts;
  if (kind === 'block' && id) return renderBlock(id).catch((e) => fail('Block ' + id, e));
  if (kind === 'tx' && id) return renderTx(id).catch((e) => fail('Transaction ' + id, e));
  if (kind === 'address' && id) return renderAddress(id).catch((e) => fail('Address ' + id, e));
  fail('Not found', new Error('No such page: ' + location.pathname));
}

route();
