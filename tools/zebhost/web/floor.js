// The floor view: draws each snapshot zebhost sends over Server-Sent Events.
// Nothing is polled; EventSource reconnects by itself and the server starts
// every stream with the current state.
"use strict";

(() => {
  // A card whose value is this many answers older than its channel's count is dimmed.
  const STALE_AFTER = 3;
  const SVG_NS = "http://www.w3.org/2000/svg";
  // Far apart in hue and lightness, so that neighbouring channels do not look alike.
  const COLORS = ["#1f6fd1", "#d9480f", "#2b8a3e", "#862e9c", "#c2255c", "#0b7285", "#5c940d", "#364fc7",
    "#e67700", "#495057", "#a61e4d", "#087f5b"];
  const MARGIN = { left: 46, right: 18, top: 28, bottom: 36 };
  const DOT_RADIUS = 7;
  // Below this width the page is one column and the plan takes the floor's shape.
  const NARROW = 900;
  // Rows of the cards table that stay in sight below the plan on a wide window.
  const ROWS_IN_SIGHT = 3;

  let state = null;
  // True while the event stream is down: what is shown is then not current.
  let lost = false;
  // What the plan's base (floor, image, grid) was last drawn for.
  let drawnFor = "";
  let geometry = null;

  function svg(name, attrs, text) {
    const node = document.createElementNS(SVG_NS, name);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function html(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function placed(card) {
    return card.x !== null && card.y !== null;
  }

  // A position the plan cannot show: the server's origin or unit differs from
  // the floor's, or the floor is set too small.
  function outside(card) {
    const f = state.floor;
    return placed(card) && (card.x < 0 || card.y < 0 || card.x > f.width || card.y > f.height);
  }

  function answersOld(channel, card) {
    return card.written_at === null ? null : channel.answers - card.written_at;
  }

  function isOld(channel, card) {
    const age = answersOld(channel, card);
    return age !== null && age >= STALE_AFTER;
  }

  function isCurrent(channel, card) {
    return !lost && !isOld(channel, card);
  }

  function several() {
    return state.channels.length > 1;
  }

  // With one channel each card has a colour of its own; with several, the
  // colour is the channel's and the label names the channel too.
  function channelColor(channelIndex) {
    return COLORS[channelIndex % COLORS.length];
  }

  function cardColor(channelIndex, cardIndex) {
    return several() ? channelColor(channelIndex) : COLORS[cardIndex % COLORS.length];
  }

  function cardLabel(channel, card) {
    return several() ? `ch${channel.number}:${card.card}` : String(card.card);
  }

  // A grid step of 1, 2 or 5 times a power of ten, about `pixels` apart on screen.
  function gridStep(scale, pixels) {
    const raw = pixels / scale;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const m of [1, 2, 5, 10]) if (m * power >= raw) return m * power;
    return 10 * power;
  }

  function metresText(v) {
    return Number.isInteger(v) ? String(v) : v.toFixed(1);
  }

  function drawGrid(layer, f, g) {
    const step = gridStep(g.scale, 70);
    for (let x = 0; x <= f.width + 1e-9; x += step) {
      const px = g.ox + x * g.scale;
      layer.append(svg("line", { class: "grid-line", x1: px, y1: g.oy, x2: px, y2: g.oy - f.height * g.scale }));
      layer.append(svg("text", { class: "grid-label", x: px, y: g.oy + 16, "text-anchor": "middle" }, metresText(x)));
    }
    for (let y = 0; y <= f.height + 1e-9; y += step) {
      const py = g.oy - y * g.scale;
      layer.append(svg("line", { class: "grid-line", x1: g.ox, y1: py, x2: g.ox + f.width * g.scale, y2: py }));
      layer.append(svg("text", { class: "grid-label", x: g.ox - 6, y: py + 4, "text-anchor": "end" }, metresText(y)));
    }
    layer.append(svg("text", { class: "axis-name", x: g.ox + f.width * g.scale, y: g.oy + 30, "text-anchor": "end" }, "x (m) →"));
    layer.append(svg("text", { class: "axis-name", x: 2, y: g.oy - f.height * g.scale - 12 }, "y (m) ↑"));
  }

  // The plan box's height. On a wide window the floor's shape sets it, but
  // never so tall that the start of the cards table leaves the window; on a
  // narrow one it takes the floor's shape up to most of the window.
  function boxHeight(box, f) {
    const fit = (box.clientWidth - MARGIN.left - MARGIN.right) * (f.height / f.width) + MARGIN.top + MARGIN.bottom;
    if (window.innerWidth <= NARROW) return Math.min(Math.max(fit, 200), window.innerHeight * 0.8);
    const top = box.getBoundingClientRect().top + window.scrollY;
    const tableBox = document.querySelector(".table-box");
    const between = tableBox.getBoundingClientRect().top - box.getBoundingClientRect().bottom;
    const head = document.querySelector("#card-table thead").getBoundingClientRect().height;
    const firstRow = document.querySelector("#card-table tbody tr");
    const rows = ROWS_IN_SIGHT * (firstRow ? firstRow.getBoundingClientRect().height : 31);
    const room = window.innerHeight - top - between - head - rows - 8;
    return Math.max(240, Math.min(fit, room));
  }

  // Sizes the plan box and, when its size or the floor changed, draws the
  // base of the plan again. The image is drawn here only, never on an answer,
  // so that it does not blink out while the browser loads it anew.
  function layoutPlan() {
    if (!state) return false;
    const f = state.floor;
    const box = document.querySelector(".plan-box");
    const height = `${Math.round(boxHeight(box, f))}px`;
    if (box.style.height !== height) box.style.height = height;
    const plan = document.getElementById("plan");
    const w = plan.clientWidth, h = plan.clientHeight;
    const key = [w, h, f.width, f.height, f.image].join("|");
    if (key === drawnFor) return false;
    drawnFor = key;
    const scale = Math.max(0.01, Math.min((w - MARGIN.left - MARGIN.right) / f.width,
                                          (h - MARGIN.top - MARGIN.bottom) / f.height));
    geometry = {
      w, h, scale,
      ox: MARGIN.left + Math.max(0, (w - MARGIN.left - MARGIN.right - f.width * scale) / 2),
      oy: MARGIN.top + f.height * scale,
    };
    const g = geometry;
    plan.setAttribute("viewBox", `0 0 ${w} ${h}`);
    // Where the floor's origin is drawn and how many pixels a metre is, for scripts and tests.
    plan.dataset.scale = String(g.scale);
    plan.dataset.originX = String(g.ox);
    plan.dataset.originY = String(g.oy);
    const base = document.getElementById("plan-base");
    base.replaceChildren(svg("rect", { class: "floor-area", x: g.ox, y: g.oy - f.height * scale, width: f.width * scale, height: f.height * scale }));
    if (f.image) drawImage(base, f, g);
    drawGrid(base, f, g);
    return true;
  }

  // An image already drawn keeps its element and only moves; a new one says
  // when the browser has it, for scripts and tests.
  let planImage = null;
  function drawImage(base, f, g) {
    if (!planImage || planImage.getAttribute("href") !== f.image) {
      const image = svg("image", { id: "plan-image", href: f.image, preserveAspectRatio: "none" });
      image.addEventListener("load", () => { image.dataset.loaded = "true"; });
      image.addEventListener("error", () => { image.dataset.loaded = "failed"; });
      planImage = image;
    }
    const image = planImage;
    for (const [k, v] of Object.entries({ x: g.ox, y: g.oy - f.height * g.scale, width: f.width * g.scale, height: f.height * g.scale })) {
      image.setAttribute(k, String(v));
    }
    base.append(image);
  }

  function drawCards() {
    const layer = document.getElementById("plan-cards");
    layer.replaceChildren();
    const g = geometry;
    const f = state.floor;
    const at = (x, y) => [g.ox + x * g.scale, g.oy - y * g.scale];
    const trails = svg("g"), dots = svg("g"), labels = svg("g");
    layer.append(trails, dots, labels);
    const marks = [];
    let cardIndex = 0;
    state.channels.forEach((channel, channelIndex) => {
      for (const card of channel.cards) {
        const color = cardColor(channelIndex, cardIndex++);
        if (!placed(card)) continue;
        const faded = isCurrent(channel, card) ? "" : " stale";
        if (card.trail.length > 1) {
          const points = card.trail.map(([x, y]) => at(x, y).map((v) => v.toFixed(1)).join(",")).join(" ");
          trails.append(svg("polyline", { class: `trail${faded}`, points, stroke: color, "data-card": card.card, "data-channel": channel.number }));
        }
        const [cx, cy] = at(card.x, card.y);
        const group = svg("g", { class: `card${faded}` });
        const dot = svg("circle", {
          class: "dot", r: DOT_RADIUS, cx, cy, fill: color,
          "data-card": card.card, "data-channel": channel.number, "data-x": card.x, "data-y": card.y,
        });
        dot.append(svg("title", {}, `card ${card.card} (channel ${channel.number}): x ${card.x} m, y ${card.y} m`));
        group.append(dot);
        dots.append(group);
        const label = svg("text", { class: `dot-label${faded}`, "data-card": card.card, "data-channel": channel.number }, cardLabel(channel, card));
        labels.append(label);
        marks.push({ cx, cy, label });
      }
    });
    const left = placeLabels(labels, marks, g);
    document.getElementById("label-note").textContent = left === 0 ? "" :
      `${left} label${left === 1 ? "" : "s"} left out where cards crowd: point at a dot for its card, or see the table`;
    if (marks.length === 0) {
      layer.append(svg("text", { class: "empty-note", x: g.ox + (f.width * g.scale) / 2, y: g.oy - (f.height * g.scale) / 2, "text-anchor": "middle" },
        "No positions yet: waiting for the first answer that names a configured card"));
    }
  }

  function overlaps(a, b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
  }

  // Each label goes where it covers no other label and no dot: beside its
  // dot if there is room, else further out with a line back to the dot, else
  // nowhere. How many were left out.
  function placeLabels(layer, marks, g) {
    let left = 0;
    const taken = marks.map((m) => ({ x: m.cx - DOT_RADIUS, y: m.cy - DOT_RADIUS, w: 2 * DOT_RADIUS, h: 2 * DOT_RADIUS }));
    // All sizes first, so that the browser lays the text out once; the
    // padding leaves room for the white halo around the letters.
    const pad = 3;
    const sizes = marks.map((m) => m.label.getBBox());
    // Up-right first, as a reader expects, then round the dot every 30 degrees.
    const directions = [45, -45, 135, -135, 90, -90, 0, 180, 15, -15, 165, -165, 60, -60, 120, -120]
      .map((deg) => [Math.cos((deg * Math.PI) / 180), -Math.sin((deg * Math.PI) / 180)]);
    // A label far from its dot reads as another's: a third of the plan's
    // smaller side at most.
    const rings = Math.max(4, Math.floor((Math.min(g.w, g.h) / 3 - DOT_RADIUS - 5) / 12) + 1);
    const inside = (b) => b.x >= 0 && b.y >= 0 && b.x + b.w <= g.w && b.y + b.h <= g.h;
    // The crowded first, while there is still room around them; a lone card
    // finds a place late as well as early.
    const crowd = marks.map((m) => marks.filter((o) => Math.hypot(o.cx - m.cx, o.cy - m.cy) < 60).length);
    const order = marks.map((m, i) => i).sort((a, b) => crowd[b] - crowd[a] || a - b);
    order.forEach((i) => {
      const m = marks[i];
      const size = sizes[i];
      const w = size.width + 2 * pad, h = size.height + 2 * pad;
      let chosen = null;
      for (let ring = 0; ring < rings && !chosen; ++ring) {
        // Far enough out that a label on a diagonal clears its own dot.
        const d = DOT_RADIUS + 5 + ring * 12;
        for (const [dx, dy] of directions) {
          const px = m.cx + dx * d, py = m.cy + dy * d;
          const b = {
            x: dx > 0.3 ? px : dx < -0.3 ? px - w : px - w / 2,
            y: dy > 0.3 ? py : dy < -0.3 ? py - h : py - h / 2,
            w, h, ring,
          };
          if (!inside(b)) continue;
          if (!taken.some((t) => overlaps(t, b))) {
            chosen = b;
            break;
          }
        }
      }
      if (!chosen) {
        // No room left near it: a label over others would make none of them legible.
        m.label.remove();
        ++left;
        return;
      }
      const b = chosen;
      taken.push(b);
      m.label.setAttribute("x", String(b.x + pad - size.x));
      m.label.setAttribute("y", String(b.y + pad - size.y));
      if (b.ring > 0) {
        const tx = Math.min(Math.max(m.cx, b.x), b.x + w), ty = Math.min(Math.max(m.cy, b.y), b.y + h);
        layer.prepend(svg("line", { class: "leader", x1: m.cx, y1: m.cy, x2: tx, y2: ty }));
      }
    });
    return left;
  }

  function drawPlan() {
    if (!state) return;
    layoutPlan();
    drawCards();
  }

  function swatch(channelIndex) {
    const s = html("span", "swatch");
    s.style.background = channelColor(channelIndex);
    return s;
  }

  function linkBadge(link) {
    if (lost) return html("span", "badge none", "not known: live updates lost");
    const kind = link === "up" ? "good" : link === "closed" ? "bad" : "warn";
    return html("span", `badge ${kind}`, link);
  }

  function statusBadge(s) {
    if (lost) return html("span", "badge none", `${s.label || "no value"} (not current)`);
    const kind = s.value === 0 ? "good" : s.value === 1 ? "bad" : "none";
    return html("span", `badge ${kind}`, s.label || (s.value === null ? "no value yet" : `value ${s.value}`));
  }

  // A name and its value, kept together on a line.
  function fact(list, name, ...values) {
    const pair = html("div", "fact");
    const dd = html("dd");
    dd.append(...values);
    pair.append(html("dt", "", name), dd);
    list.append(pair);
  }

  // An ISO time that may break before its clock time and its offset.
  function isoTime(text) {
    const span = html("span", "iso");
    const parts = text.split(/(?=T)|(?=[+-]\d\d:\d\d$)|(?=Z$)/);
    parts.forEach((part, i) => {
      if (i > 0) span.append(html("wbr"));
      span.append(part);
    });
    return span;
  }

  // The clock time of an ISO time, with its date when that is not the day shown.
  function shortTime(iso) {
    const m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)/.exec(iso);
    if (!m) return iso;
    return state.time.startsWith(m[1]) ? m[2] : `${m[1]} ${m[2]}`;
  }

  // Problems opened by hand stay open when the next answer redraws the panel.
  const openProblems = new Set();

  // A problem in one or two lines, what was found; opened, what to do about it.
  function problemItem(channel, p) {
    const item = html("li", p.active ? "" : "cleared");
    item.dataset.kind = p.kind;
    item.dataset.active = String(p.active);
    const split = p.text.indexOf(": ");
    const finding = split < 0 ? p.text : p.text.slice(0, split);
    const times = `${p.count} time${p.count === 1 ? "" : "s"}`;
    const details = html("details");
    const key = `${channel.number}/${p.kind}`;
    details.open = openProblems.has(key);
    details.addEventListener("toggle", () => {
      if (details.open) openProblems.add(key);
      else openProblems.delete(key);
    });
    const summary = html("summary");
    const meta = html("span", "meta", `${p.active ? "" : "cleared; "}${times}, last ${shortTime(p.last)}`);
    meta.title = p.last;
    summary.append(html("span", "finding", finding), meta);
    const body = html("div", "problem-body");
    if (split >= 0) body.append(html("p", "fix", p.text.slice(split + 2)));
    const when = html("p", "meta", "last ");
    when.append(isoTime(p.last));
    body.append(when);
    details.append(summary, body);
    item.append(details);
    return item;
  }

  function channelPanel(channel, channelIndex) {
    const panel = html("section", lost ? "panel not-current" : "panel");
    panel.dataset.channel = String(channel.number);
    panel.dataset.current = String(!lost);
    panel.dataset.answers = String(channel.answers);
    const title = html("h3");
    const name = html("span", "", `Channel ${channel.number}`);
    if (several()) name.prepend(swatch(channelIndex));
    title.append(name, html("span", "server", channel.server));
    panel.append(title);
    if (lost) panel.append(html("p", "lost-note", `Not current: shown as of ${timeText(state.time)}, when the live updates were lost.`));
    const facts = html("dl", "facts");
    fact(facts, "Link", linkBadge(channel.link));
    // Every response the plug-in framed; fewer taken when some were refused.
    const taken = channel.taken === undefined || channel.taken === channel.answers ? "" : `, ${channel.taken} taken`;
    fact(facts, "Answers", String(channel.answers) + taken);
    // Only while the plug-in's SendPeriod holds the next request far off: a
    // quiet plan is then a wait, not a fault.
    if (channel.next_request) fact(facts, "Next request", `at ${timeText(channel.next_request)}`);
    if (channel.status.length === 0) fact(facts, "Status", html("span", "quiet", "no status point"));
    for (const s of channel.status) {
      fact(facts, s.appno === null ? "Status" : `Status ${s.appno}`, statusBadge(s));
    }
    panel.append(facts);
    if (channel.diagnosis.length === 0) {
      panel.append(html("p", "quiet diagnosis", "Diagnosis: no problems seen"));
    } else {
      const list = html("ul", "problems diagnosis");
      list.setAttribute("aria-label", "Diagnosis");
      for (const p of channel.diagnosis) list.append(problemItem(channel, p));
      panel.append(list);
    }
    return panel;
  }

  // A value JSON has no number for (inf, -inf, nan) comes as null beside its text.
  function numberText(v, text) {
    if (v === null && text) return text;
    return v === null ? "–" : String(v);
  }

  function stateText(channel, card) {
    if (card.x_text || card.y_text) return "not on the plan: a point holds " + (card.x_text || card.y_text);
    if (!placed(card)) return "no value yet";
    if (lost) return "not current: live updates lost";
    if (outside(card)) return "outside the floor";
    const age = answersOld(channel, card);
    return isOld(channel, card) ? `${age} answers old` : "current";
  }

  function cardRow(channel, channelIndex, card) {
    const row = html("tr");
    row.dataset.card = String(card.card);
    row.dataset.channel = String(channel.number);
    if (!isCurrent(channel, card)) row.className = "stale";
    const channelCell = html("td", "", String(channel.number));
    if (several()) channelCell.prepend(swatch(channelIndex));
    row.append(
      channelCell, html("td", "", String(card.card)),
      html("td", "num", numberText(card.x, card.x_text)), html("td", "num", numberText(card.y, card.y_text)),
      html("td", "num", numberText(card.written_at)), html("td", "", stateText(channel, card)));
    return row;
  }

  // The cards that need a look come first: never written, then the oldest.
  function cardOrder(a, b) {
    const ageA = answersOld(a.channel, a.card), ageB = answersOld(b.channel, b.card);
    if ((ageA === null) !== (ageB === null)) return ageA === null ? -1 : 1;
    if (ageA !== ageB) return ageB - ageA;
    return a.channel.number - b.channel.number || a.card.card - b.card.card;
  }

  function timeText(iso) {
    const when = new Date(iso);
    return Number.isNaN(when.getTime()) ? iso : when.toLocaleTimeString();
  }

  function channelKeys() {
    const keys = document.getElementById("channel-keys");
    keys.replaceChildren(...(several() ? state.channels.map((channel, i) => {
      const key = html("span", "key");
      key.append(swatch(i), `channel ${channel.number} (labels ch${channel.number}:card)`);
      return key;
    }) : []));
  }

  function render() {
    drawPlan();
    document.getElementById("channels").replaceChildren(...state.channels.map(channelPanel));
    const rows = [];
    state.channels.forEach((channel, i) => {
      for (const card of channel.cards) rows.push({ channel, index: i, card });
    });
    rows.sort(cardOrder);
    document.querySelector("#card-table tbody").replaceChildren(...rows.map((r) => cardRow(r.channel, r.index, r.card)));
    channelKeys();
    const updated = document.getElementById("updated");
    updated.textContent = `Last update ${timeText(state.time)}`;
    updated.title = state.time;
    document.getElementById("floor-note").textContent =
      `${metresText(state.floor.width)} m × ${metresText(state.floor.height)} m` +
      (state.floor.configured ? "" : " (sized from the positions seen; set \"floor\" in the configuration to fix it)") +
      ". Origin (0, 0) at the bottom-left corner; x to the right, y up." + outsideText();
    document.body.dataset.sequence = String(state.sequence);
    document.body.dataset.current = String(!lost);
  }

  function outsideText() {
    const ids = [];
    for (const channel of state.channels) for (const card of channel.cards) if (outside(card)) ids.push(card.card);
    if (ids.length === 0) return "";
    const shown = ids.slice(0, 5).join(", ") + (ids.length > 5 ? ` and ${ids.length - 5} more` : "");
    return ` ${ids.length === 1 ? "Card" : "Cards"} ${shown} ${ids.length === 1 ? "is" : "are"} outside the floor: ` +
      "check the floor's size and the server's origin and unit.";
  }

  function setLive(kind, text) {
    const live = document.getElementById("live");
    live.dataset.state = kind;
    live.textContent = text;
  }

  // Until the stream brings a state again, what is shown is not current.
  function loseLive(text) {
    setLive("lost", text);
    if (!lost && state) {
      lost = true;
      scheduleRender();
    }
    lost = true;
  }

  // Answers may come faster than the screen shows them: the page is drawn at
  // most once a frame, with the latest state.
  let renderPending = false;
  function scheduleRender() {
    if (renderPending) return;
    renderPending = true;
    requestAnimationFrame(() => {
      renderPending = false;
      render();
    });
  }

  function connect() {
    const events = new EventSource("/events");
    events.onopen = () => {
      if (!lost) setLive("connected", "Live updates: connected");
    };
    events.onmessage = (e) => {
      state = JSON.parse(e.data);
      lost = false;
      setLive("connected", "Live updates: connected");
      scheduleRender();
    };
    events.onerror = () => {
      if (events.readyState === EventSource.CLOSED) {
        // The browser gave up (zebhost answered with an error): start anew.
        loseLive("Live updates: lost, trying again");
        setTimeout(connect, 3000);
      } else {
        loseLive("Live updates: lost, reconnecting… (is zebhost still running?)");
      }
    };
  }

  // Size changes are handled in the next frame rather than inside the
  // observer, so that resizing the box there cannot start another round of
  // observations in the same frame.
  let pending = false;
  function onResize() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      if (state && layoutPlan()) drawCards();
    });
  }

  document.addEventListener("DOMContentLoaded", () => {
    new ResizeObserver(onResize).observe(document.querySelector(".layout"));
    window.addEventListener("resize", onResize);
    connect();
  });
})();
