// Draws the commissioning report from the figures that zebhost put into the
// page: tables and the floor plan (SVG) here, the plots by Chart.js.
"use strict";

(function () {
  const figures = JSON.parse(document.getElementById("figures").textContent);
  const plan = JSON.parse(document.getElementById("plan").textContent);
  const palette = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2",
                   "#7f7f7f", "#bcbd22", "#393b79", "#637939", "#8c6d31", "#843c39", "#7b4173", "#3182bd"];
  const svgNS = "http://www.w3.org/2000/svg";

  // Plots are drawn at once and stay still: a report is read, not watched.
  Chart.defaults.animation = false;
  Chart.defaults.maintainAspectRatio = false;
  Chart.defaults.font.size = 12;

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") e.className = v; else e.setAttribute(k, v);
    }
    for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return e;
  }

  function duration(ms) {
    if (ms === undefined || ms === null) return "–";
    if (ms < 1000) return ms + " ms";
    const s = ms / 1000;
    if (s < 60) return s.toFixed(s < 10 ? 2 : 1) + " s";
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = Math.floor(s % 60);
    return (h ? h + " h " : "") + m + " min" + (h ? "" : " " + r + " s");
  }

  // A timeline bin's width as it is chosen: whole seconds, minutes, hours or days.
  function binWidth(ms) {
    const s = ms / 1000;
    if (s < 60) return s + " s";
    if (s < 3600) return s / 60 + " min";
    if (s < 86400) return s / 3600 + " h";
    return s / 86400 + " d";
  }

  // "+1:02:03" from the recording's start, for the time axes.
  function elapsed(seconds) {
    const s = Math.round(seconds), h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
    const two = (n) => String(n).padStart(2, "0");
    return h ? h + ":" + two(m) + ":" + two(r) : m + ":" + two(r);
  }

  function table(headers, rows, numeric, times = []) {
    const t = el("table");
    t.append(el("tr", {}, ...headers.map((h) => el("th", {}, h))));
    for (const row of rows) {
      const tr = el("tr", row.warn ? { class: "warn" } : {});
      const kind = (i) => numeric.includes(i) ? "n" : times.includes(i) ? "t" : "text";
      row.cells.forEach((c, i) => tr.append(el("td", { class: kind(i) }, c)));
      t.append(tr);
    }
    return el("div", { class: "scroll" }, t);
  }

  function chart(parent, title, config) {
    const canvas = el("canvas", { role: "img", "aria-label": title });
    parent.append(el("div", {}, el("h3", {}, title), el("div", { class: "chart" }, canvas)));
    new Chart(canvas, config);
  }

  // Ticks a whole number of seconds, minutes or hours apart, about eight over the span.
  function timeAxis(spanSeconds) {
    const steps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400];
    const step = steps.find((s) => s >= spanSeconds / 8) || Math.ceil(spanSeconds / 8 / 86400) * 86400;
    return {
      type: "linear",
      min: 0,
      title: { display: true, text: "since the recording's start (h:mm:ss)" },
      ticks: { callback: (v) => elapsed(v), stepSize: step },
    };
  }

  // Round trips by bars of 1-2-3-5-7 steps from 0.01 ms, counted by zebhost from each
  // answer's own round trip, so that a fraction of a ms and a few seconds share one plot.
  function roundTripBins(bars) {
    return { labels: bars.map(([from, to]) => from + "–" + (to === null ? "…" : to) + " ms"),
             data: bars.map(([, , count]) => count) };
  }

  function header() {
    document.title = "Commissioning report · " + figures.file.split("/").pop();
    const top = document.getElementById("top");
    top.append(el("h1", {}, "Commissioning report"));
    top.append(el("div", { class: "meta" },
      figures.file + " · recorded " + figures.started + " to " + figures.ended + " (" + duration(figures.duration_ms) +
      ") by " + (figures.program || "an unknown program")));
    const v = figures.verdict;
    const box = el("div", { class: "verdict " + (v.ok ? "good" : "bad"), id: "verdict" },
      v.ok ? "The site passes: every mapped point got a value from a JSON number and no problem was active at the end."
           : "The site fails:");
    if (!v.ok) box.append(el("ul", {}, ...v.reasons.map((r) => el("li", {}, r))));
    top.append(box);
    if (!figures.configured)
      top.append(el("p", { class: "note" }, "Made without --config: which cards are mapped and where the floor lies are unknown."));
    if (figures.bad_lines)
      top.append(el("p", { class: "note" }, (figures.bad_lines === 1 ? "Line " + figures.first_bad_line + " of the recording was"
        : figures.bad_lines + " lines of the recording were") + " not understood" +
        (figures.bad_lines > 1 ? " (the first is line " + figures.first_bad_line + ")" : "") +
        "; a recording cut short ends in half a line."));
  }

  function channelSection(c) {
    const s = el("section", { id: "channel-" + c.channel });
    s.append(el("h2", {}, "Channel " + c.channel + (c.server ? " · " + c.server : "")));
    const rt = c.round_trip_ms;
    s.append(table(["Answers", "Delivered", "Thrown away", "Connects", "Connects failed",
                    "Closed by server", "Resets", "Errors", "Closed by zebhost"],
      [{ cells: [c.answers, c.delivered, c.answers - c.delivered, c.connects, c.connect_failures,
                 c.closes.server || 0, c.closes.reset || 0, c.closes.error || 0, c.closes.zebhost || 0] }],
      [0, 1, 2, 3, 4, 5, 6, 7, 8]));
    s.append(table(["Status", "Answers", "Share"],
      c.statuses.map((x) => ({ warn: x.status !== 200, cells: [x.status || "no status line", x.count,
        (100 * x.count / Math.max(1, c.answers)).toFixed(1) + " %"] })), [1, 2]));
    s.append(table(["Round trip", "min", "median", "90 %", "95 %", "99 %", "max"],
      [{ cells: rt.count ? [rt.count + " timed", rt.min + " ms", rt.p50 + " ms", rt.p90 + " ms", rt.p95 + " ms",
                             rt.p99 + " ms", rt.max + " ms"]
                         : ["none timed", "–", "–", "–", "–", "–", "–"] }], [1, 2, 3, 4, 5, 6]));
    const grid = el("div", { class: "grid" });
    s.append(grid);
    chart(grid, "Answers by status", {
      type: "bar",
      data: { labels: c.statuses.map((x) => String(x.status || "none")),
              datasets: [{ label: "answers", data: c.statuses.map((x) => x.count),
                           backgroundColor: c.statuses.map((x) => x.status === 200 ? "#2ca02c" : "#d62728") }] },
      options: { plugins: { legend: { display: false } } },
    });
    const bins = roundTripBins(rt.bars);
    chart(grid, "Round trip, request sent to answer complete", {
      type: "bar",
      data: { labels: bins.labels, datasets: [{ label: "answers", data: bins.data, backgroundColor: "#1f77b4" }] },
      options: { plugins: { legend: { display: false } }, scales: { y: { title: { display: true, text: "answers" } } } },
    });
    const t = c.timeline, step = t.bin_ms / 1000;
    chart(grid, "Round trip over time (per " + binWidth(t.bin_ms) + ")", {
      type: "line",
      data: { datasets: [
        { label: "mean ms", data: t.bins.map((b, i) => ({ x: i * step, y: b.round_trip_mean_ms })), borderColor: "#1f77b4",
          backgroundColor: "#1f77b4", pointRadius: 2, spanGaps: false },
        { label: "max ms", data: t.bins.map((b, i) => ({ x: i * step, y: b.round_trip_max_ms })), borderColor: "#ff7f0e",
          backgroundColor: "#ff7f0e", pointRadius: 2, spanGaps: false },
        { label: "answers thrown away", type: "bar", yAxisID: "n", data: t.bins.map((b, i) => ({ x: i * step, y: b.not_delivered })),
          backgroundColor: "rgba(214,39,40,0.5)" } ] },
      options: { scales: { x: timeAxis(t.bins.length * step), y: { title: { display: true, text: "ms" }, beginAtZero: true },
                           n: { position: "right", beginAtZero: true, grid: { drawOnChartArea: false },
                                title: { display: true, text: "thrown away" } } } },
    });
    const l = c.links, lstep = l.bin_ms / 1000;
    chart(grid, "Connects and closes over time (per " + binWidth(l.bin_ms) + ")", {
      type: "bar",
      data: { datasets: [
        { label: "connects", data: l.bins.map((b, i) => ({ x: i * lstep, y: b.connects })), backgroundColor: "#2ca02c" },
        { label: "closes", data: l.bins.map((b, i) => ({ x: i * lstep, y: b.closes })), backgroundColor: "#d62728" },
        { label: "connects failed", data: l.bins.map((b, i) => ({ x: i * lstep, y: b.connect_failures })), backgroundColor: "#7f7f7f" } ] },
      options: { scales: { x: timeAxis(l.bins.length * lstep), y: { beginAtZero: true, ticks: { precision: 0 } } } },
    });
    s.append(el("h3", {}, "Problems"));
    if (!c.problems.length) s.append(el("p", { class: "note" }, "No problem was seen."));
    else s.append(table(["Problem", "Times", "First", "Last", "At the end", "What it means"],
      c.problems.map((p) => ({ warn: p.active, cells: [p.brief, p.count, p.first, p.last,
        p.active ? "active" : "cleared", p.text] })), [1], [2, 3]));
    return s;
  }

  function colourOf(i) { return palette[i % palette.length]; }

  function floorSection(cards) {
    const s = el("section", { id: "floor" });
    s.append(el("h2", {}, "Floor plan"));
    const f = figures.floor;
    // The floor and every position, those outside it included.
    let minX = f ? 0 : Infinity, minY = f ? 0 : Infinity, maxX = f ? f.width : -Infinity, maxY = f ? f.height : -Infinity;
    for (const c of cards) for (const [x, y] of c.trail) {
      minX = Math.min(minX, x); maxX = Math.max(maxX, x); minY = Math.min(minY, y); maxY = Math.max(maxY, y);
    }
    if (!isFinite(minX)) { s.append(el("p", { class: "note" }, "No position came.")); return s; }
    const pad = Math.max(0.5, (maxX - minX) * 0.03, (maxY - minY) * 0.03);
    minX -= pad; minY -= pad; maxX += pad; maxY += pad;
    if (!f) s.append(el("p", { class: "note" }, "Made without a floor in --config: the plan spans the positions that came."));
    const w = maxX - minX, h = maxY - minY, unit = Math.max(w, h) / 100;
    const svg = document.createElementNS(svgNS, "svg");
    svg.setAttribute("viewBox", `${minX} ${-maxY} ${w} ${h}`);
    svg.setAttribute("class", "floor");
    const add = (tag, attrs, parent) => {
      const e = document.createElementNS(svgNS, tag);
      for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
      (parent || svg).append(e);
      return e;
    };
    // y runs up on the floor and down in SVG.
    if (plan && f) add("image", { href: plan, x: 0, y: -f.height, width: f.width, height: f.height, preserveAspectRatio: "none" });
    if (f) add("rect", { x: 0, y: -f.height, width: f.width, height: f.height, fill: "none", stroke: "#5b6673", "stroke-width": unit * 0.2 });
    if (f && f.density) {
      const cw = f.width / f.density_cols, ch = f.height / f.density_rows;
      const top = Math.max(1, ...f.density);
      const g = add("g", { id: "density" });
      f.density.forEach((n, i) => {
        if (!n) return;
        const col = i % f.density_cols, row = Math.floor(i / f.density_cols);
        add("rect", { x: col * cw, y: -(row + 1) * ch, width: cw, height: ch, fill: "#d62728",
                      "fill-opacity": (0.08 + 0.6 * Math.sqrt(n / top)).toFixed(3) }, g);
      });
    }
    const legend = el("div", { class: "legend" });
    cards.forEach((c, i) => {
      if (!c.trail.length) return;
      const colour = colourOf(i);
      const g = add("g", { class: "trail", "data-card": c.channel + ":" + c.card });
      add("polyline", { points: c.trail.map(([x, y]) => `${x},${-y}`).join(" "), fill: "none", stroke: colour,
                        "stroke-width": unit * 0.25, "stroke-opacity": 0.8, "stroke-linejoin": "round" }, g);
      const [lx, ly] = c.trail[c.trail.length - 1];
      add("circle", { cx: lx, cy: -ly, r: unit * 0.8, fill: colour }, g);
      // Up and to the right of the dot, unless that runs past the plan's edge: then to the left or below.
      const text = (figures.channels.length > 1 ? c.channel + ":" : "") + c.card;
      const size = unit * 2.2, width = text.length * size * 0.62;
      const right = lx + unit + width <= maxX, above = ly + unit + size <= maxY;
      const label = add("text", { x: right ? lx + unit : lx - unit, y: above ? -ly - unit : -ly + unit + size * 0.8,
                                  "text-anchor": right ? "start" : "end", "font-size": size, fill: "#1d2733" }, g);
      label.textContent = text;
      legend.append(el("span", {}, el("i", { style: "background:" + colour }), (figures.channels.length > 1 ? "chan " + c.channel + " " : "") + "card " + c.card));
    });
    s.append(el("div", { class: "scroll" }, svg));
    s.append(el("p", { class: "note" }, "Each card's trail (at most 400 positions, spread over the whole recording), its last position as a dot" +
      (f && f.density ? "; red cells: how often any card stood there." : ".")));
    s.append(legend);
    return s;
  }

  function cardsSection() {
    const s = el("section", { id: "cards" });
    s.append(el("h2", {}, "Cards"));
    const never = figures.mapped_never_seen, unmapped = figures.unmapped_seen;
    const name = (x) => (figures.channels.length > 1 ? "chan " + x.channel + " card " : "") + x.card;
    const byKey = (x) => figures.cards.find((c) => c.channel === x.channel && c.card === x.card) || {};
    // A mapped card counts what the plug-in wrote, what the gateway got; the server's count stands beside it.
    const sentText = (x) => x.sent ? " (the server sent it in " + x.sent + (x.sent === 1 ? " answer)" : " answers)") : "";
    s.append(el("p", {}, never.length ? "Mapped cards never written: " + never.map((x) => name(x) + sentText(byKey(x))).join(", ") + "."
                                      : "Every mapped card was written."));
    const fewer = figures.cards.filter((c) => c.mapped && c.updates && c.updates < c.sent);
    if (fewer.length)
      s.append(el("p", {}, "Mapped cards written less often than the server sent them: " +
        fewer.map((c) => name(c) + " (" + c.updates + " of " + c.sent + ")").join(", ") + "."));
    if (unmapped.length) s.append(el("p", {}, "Cards seen that no point maps: " + unmapped.map(name).join(", ") + "."));
    if (figures.cards_not_followed)
      s.append(el("p", { class: "note" }, figures.cards_not_followed + " sightings of cards beyond the first 5000 were not followed."));
    const cards = figures.cards.slice().sort((a, b) => (a.updates === 0) === (b.updates === 0)
      ? a.channel - b.channel || a.card - b.card : a.updates === 0 ? -1 : 1);
    s.append(table(["Channel", "Card", "Mapped", "First seen", "Last seen", "Updates", "Median gap", "Longest gap",
                    "Outside the floor", "Not numbers"],
      cards.map((c) => ({ warn: (c.mapped && (!c.updates || c.updates < c.sent)) || c.outside_floor > 0 || c.not_numbers > 0,
        cells: [c.channel, c.card, c.mapped ? "yes" : "no", c.first_seen || "never", c.last_seen || "–",
                c.updates === c.sent ? c.updates : c.updates + " (server sent " + c.sent + ")",
                duration(c.gap_median_ms), duration(c.gap_max_ms), figures.floor ? c.outside_floor : "–", c.not_numbers] })),
      [0, 1, 5, 6, 7, 8, 9], [3, 4]));
    return s;
  }

  header();
  const main = document.getElementById("report");
  main.textContent = "";
  const seen = figures.cards.filter((c) => c.trail.length);
  for (const c of figures.channels) main.append(channelSection(c));
  main.append(cardsSection());
  main.append(floorSection(seen));
  document.body.dataset.drawn = "yes";
})();
