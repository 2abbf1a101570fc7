// The floor view: draws each snapshot zebhost sends over Server-Sent Events.
// Nothing is polled; EventSource reconnects by itself and the server starts
// every stream with the current state.
"use strict";

(() => {
  // A card whose value is this many answers older than its channel's count is dimmed.
  const STALE_AFTER = 3;
  const SVG_NS = "http://www.w3.org/2000/svg";
  const COLORS = ["#1f6fd1", "#d9480f", "#2b8a3e", "#862e9c", "#c2255c", "#0b7285", "#5c940d", "#364fc7"];
  const MARGIN = { left: 46, right: 18, top: 28, bottom: 36 };

  let state = null;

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

  function isStale(channel, card) {
    return card.written_at !== null && channel.answers - card.written_at >= STALE_AFTER;
  }

  function colorOf(index) {
    return COLORS[index % COLORS.length];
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

  function drawGrid(plan, f, g) {
    const step = gridStep(g.scale, 70);
    for (let x = 0; x <= f.width + 1e-9; x += step) {
      const px = g.ox + x * g.scale;
      plan.append(svg("line", { class: "grid-line", x1: px, y1: g.oy, x2: px, y2: g.oy - f.height * g.scale }));
      plan.append(svg("text", { class: "grid-label", x: px, y: g.oy + 16, "text-anchor": "middle" }, metresText(x)));
    }
    for (let y = 0; y <= f.height + 1e-9; y += step) {
      const py = g.oy - y * g.scale;
      plan.append(svg("line", { class: "grid-line", x1: g.ox, y1: py, x2: g.ox + f.width * g.scale, y2: py }));
      plan.append(svg("text", { class: "grid-label", x: g.ox - 6, y: py + 4, "text-anchor": "end" }, metresText(y)));
    }
    plan.append(svg("text", { class: "axis-name", x: g.ox + f.width * g.scale, y: g.oy + 30, "text-anchor": "end" }, "x (m) →"));
    plan.append(svg("text", { class: "axis-name", x: 2, y: g.oy - f.height * g.scale - 12 }, "y (m) ↑"));
  }

  function drawCard(plan, channel, index, card, g) {
    const group = svg("g", { class: isStale(channel, card) ? "card stale" : "card" });
    // Each card its own colour, the same from one update to the next.
    const color = colorOf(index);
    const at = (x, y) => [g.ox + x * g.scale, g.oy - y * g.scale];
    if (card.trail.length > 1) {
      const points = card.trail.map(([x, y]) => at(x, y).map((v) => v.toFixed(1)).join(",")).join(" ");
      group.append(svg("polyline", { class: "trail", points, stroke: color }));
    }
    const [cx, cy] = at(card.x, card.y);
    const dot = svg("circle", {
      class: "dot", r: 7, cx, cy, fill: color,
      "data-card": card.card, "data-channel": channel.number, "data-x": card.x, "data-y": card.y,
    });
    dot.append(svg("title", {}, `card ${card.card} (channel ${channel.number}): x ${card.x} m, y ${card.y} m`));
    group.append(dot);
    group.append(svg("text", { class: "dot-label", x: cx + 10, y: cy - 8 }, String(card.card)));
    plan.append(group);
  }

  // On a narrow screen the plan box takes the floor's shape instead of a
  // fixed share of the window, so that no empty band is left below it.
  function fitBox(f) {
    const box = document.querySelector(".plan-box");
    if (window.innerWidth > 900) {
      box.style.height = "";
      return;
    }
    const wanted = (box.clientWidth - MARGIN.left - MARGIN.right) * (f.height / f.width) + MARGIN.top + MARGIN.bottom;
    box.style.height = `${Math.round(Math.min(Math.max(wanted, 200), window.innerHeight * 0.8))}px`;
  }

  function drawPlan() {
    const plan = document.getElementById("plan");
    plan.replaceChildren();
    if (!state) return;
    const f = state.floor;
    fitBox(f);
    const w = plan.clientWidth, h = plan.clientHeight;
    const scale = Math.max(0.01, Math.min((w - MARGIN.left - MARGIN.right) / f.width,
                                          (h - MARGIN.top - MARGIN.bottom) / f.height));
    const g = {
      scale,
      ox: MARGIN.left + Math.max(0, (w - MARGIN.left - MARGIN.right - f.width * scale) / 2),
      oy: MARGIN.top + f.height * scale,
    };
    plan.setAttribute("viewBox", `0 0 ${w} ${h}`);
    // Where the floor's origin is drawn and how many pixels a metre is, for scripts and tests.
    plan.dataset.scale = String(g.scale);
    plan.dataset.originX = String(g.ox);
    plan.dataset.originY = String(g.oy);
    plan.append(svg("rect", { class: "floor-area", x: g.ox, y: g.oy - f.height * scale, width: f.width * scale, height: f.height * scale }));
    if (f.image) {
      plan.append(svg("image", { href: f.image, x: g.ox, y: g.oy - f.height * scale, width: f.width * scale, height: f.height * scale, preserveAspectRatio: "none" }));
    }
    drawGrid(plan, f, g);
    let shown = 0, index = 0;
    for (const channel of state.channels) {
      for (const card of channel.cards) {
        if (placed(card)) {
          drawCard(plan, channel, index, card, g);
          ++shown;
        }
        ++index;
      }
    }
    if (shown === 0) {
      plan.append(svg("text", { class: "empty-note", x: g.ox + (f.width * scale) / 2, y: g.oy - (f.height * scale) / 2, "text-anchor": "middle" },
        "No positions yet: waiting for the first answer that names a configured card"));
    }
  }

  function linkBadge(link) {
    const kind = link === "up" ? "good" : link === "closed" ? "bad" : "warn";
    return html("span", `badge ${kind}`, link);
  }

  function statusBadge(s) {
    const kind = s.value === 0 ? "good" : s.value === 1 ? "bad" : "none";
    return html("span", `badge ${kind}`, s.label || (s.value === null ? "no value yet" : `value ${s.value}`));
  }

  function fact(list, name, ...values) {
    list.append(html("dt", "", name));
    const dd = html("dd");
    dd.append(...values);
    list.append(dd);
  }

  function channelPanel(channel) {
    const panel = html("section", "panel");
    panel.dataset.channel = String(channel.number);
    const title = html("h3");
    title.append(html("span", "", `Channel ${channel.number}`), html("span", "server", channel.server));
    panel.append(title);
    const facts = html("dl", "facts");
    fact(facts, "Link", linkBadge(channel.link));
    fact(facts, "Answers", String(channel.answers));
    if (channel.status.length === 0) fact(facts, "Status", html("span", "quiet", "no status point"));
    for (const s of channel.status) {
      fact(facts, s.appno === null ? "Status" : `Status ${s.appno}`, statusBadge(s));
    }
    const diagnosis = html("dd");
    if (channel.diagnosis.length === 0) {
      diagnosis.append(html("span", "quiet", "no problems seen"));
    } else {
      const list = html("ul", "problems");
      for (const p of channel.diagnosis) {
        const item = html("li", p.active ? "" : "cleared", p.text);
        item.dataset.kind = p.kind;
        item.dataset.active = String(p.active);
        const seen = `${p.count} time${p.count === 1 ? "" : "s"}, last ${p.last}`;
        item.append(html("span", "meta", p.active ? seen : `cleared; ${seen}`));
        list.append(item);
      }
      diagnosis.append(list);
    }
    facts.append(html("dt", "", "Diagnosis"), diagnosis);
    panel.append(facts);
    return panel;
  }

  function numberText(v) {
    return v === null ? "–" : String(v);
  }

  function cardRow(channel, card) {
    const row = html("tr");
    row.dataset.card = String(card.card);
    row.dataset.channel = String(channel.number);
    const stale = isStale(channel, card);
    if (stale) row.className = "stale";
    const state = !placed(card) ? "no value yet"
      : outside(card) ? "outside the floor"
      : stale ? `${channel.answers - card.written_at} answers old` : "current";
    row.append(
      html("td", "", String(channel.number)), html("td", "", String(card.card)),
      html("td", "num", numberText(card.x)), html("td", "num", numberText(card.y)),
      html("td", "num", numberText(card.written_at)), html("td", "", state));
    return row;
  }

  function render() {
    drawPlan();
    document.getElementById("channels").replaceChildren(...state.channels.map(channelPanel));
    const rows = [];
    for (const channel of state.channels) for (const card of channel.cards) rows.push(cardRow(channel, card));
    document.querySelector("#card-table tbody").replaceChildren(...rows);
    const when = new Date(state.time);
    const updated = document.getElementById("updated");
    updated.textContent = `Last update ${Number.isNaN(when.getTime()) ? state.time : when.toLocaleTimeString()}`;
    updated.title = state.time;
    document.getElementById("floor-note").textContent =
      `${metresText(state.floor.width)} m × ${metresText(state.floor.height)} m` +
      (state.floor.configured ? "" : " (sized from the positions seen; set \"floor\" in the configuration to fix it)") +
      ". Origin (0, 0) at the bottom-left corner; x to the right, y up." + outsideText();
    document.body.dataset.sequence = String(state.sequence);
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

  function connect() {
    const events = new EventSource("/events");
    events.onopen = () => setLive("connected", "Live updates: connected");
    events.onmessage = (e) => {
      state = JSON.parse(e.data);
      render();
    };
    events.onerror = () => {
      if (events.readyState === EventSource.CLOSED) {
        // The browser gave up (zebhost answered with an error): start anew.
        setLive("lost", "Live updates: lost, trying again");
        setTimeout(connect, 3000);
      } else {
        setLive("lost", "Live updates: lost, reconnecting… (is zebhost still running?)");
      }
    };
  }

  document.addEventListener("DOMContentLoaded", () => {
    new ResizeObserver(() => drawPlan()).observe(document.querySelector(".plan-box"));
    connect();
  });
})();
