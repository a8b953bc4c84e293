/*
 * Holds the fleet page and its script as text built into the program. The page is only a frame;
 * the script fetches the fleet data, sorts servers into states, fills the elements with the ids
 * updated, counts and attention, and repeats every two seconds. It keeps the last rows and the
 * chosen sort between fetches, so a click on a heading redraws without a new request. An id
 * changed in one text must change in the other.
 */
#include "devplatform/fleet_page.h"

namespace tolvanic::devplatform {

// The view points at a string literal, which lives as long as the program, so a route may keep it
// without a copy.
std::string_view FleetPageHtml() {
  // The script is deferred, so it runs once the page is parsed and finds its elements by id.
  return R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tolvanic development platform: fleet</title>
<link rel="stylesheet" href="/app.css">
<script src="/fleet.js" defer></script>
</head>
<body>
<header>
  <h1>fleet</h1>
  <span id="updated">loading…</span>
</header>
<main>
  <section class="refused"><h2>Servers by state</h2><dl class="facts" id="counts"></dl></section>
  <section class="refused"><h2>Stale, silent or refused</h2><div id="attention"></div></section>
</main>
</body>
</html>
)html";
}

std::string_view FleetPageScript() {
  // The js delimiter is needed: a plain raw string would end at the )" in "heartbeat age (s)". At
  // an interval of 30 s, a heartbeat 60 s old is fresh and one 61 s old is stale. Missing ages
  // sort last going up and first going down, so the starting order shows silent servers on top.
  // Host names go in as text nodes, so markup in them is shown, not run. When a fetch fails, the
  // old table stays and only the status line changes.
  return R"js("use strict";
// A server is fresh while its last heartbeat is at most two intervals old, stale after that,
// silent before its first one; refused ids are those whose messages were answered 401.
const STATES = ["fresh", "stale", "silent", "refused"];
let sortKey = "age", sortUp = false, rows = [];

function el(tag, cls, ...children) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function stateOf(server, interval) {
  const age = server.heartbeat_age_seconds;
  if (age === null || age === undefined) return "silent";
  return age <= 2 * interval ? "fresh" : "stale";
}

function draw() {
  const columns = [["server id", "id"], ["host", "host"], ["state", "state"],
                   ["heartbeat age (s)", "age"], ["evidence age (s)", "evidence"]];
  const sorted = rows.slice().sort((a, b) => {
    const x = a[sortKey], y = b[sortKey];
    const order = x === y ? 0 : x === null ? 1 : y === null ? -1 : x < y ? -1 : 1;
    return sortUp ? order : -order;
  });
  const head = el("tr", null, ...columns.map(([title, key]) => {
    const th = el("th", null, title + (key === sortKey ? (sortUp ? " ▲" : " ▼") : ""));
    th.addEventListener("click", () => {
      sortUp = key === sortKey ? !sortUp : true;
      sortKey = key;
      draw();
    });
    return th;
  }));
  const body = el("tbody", null, ...sorted.map(r => el("tr", null,
    ...[r.id, r.host, r.state, r.age, r.evidence].map(v => el("td", null, v === null ? "–" : v)))));
  document.getElementById("attention").replaceChildren(
    rows.length ? el("table", null, el("thead", null, head), body) : el("p", null, "none"));
}

async function refresh() {
  try {
    const reply = await fetch("/api/fleet?servers_only", {cache: "no-store"});
    const data = await reply.json();
    const counts = Object.fromEntries(STATES.map(s => [s, 0]));
    rows = [];
    for (const server of data.servers) {
      const state = stateOf(server, data.heartbeat_interval);
      counts[state]++;
      if (state !== "fresh") {
        rows.push({id: server.server_id, host: server.hostname, state,
                   age: server.heartbeat_age_seconds, evidence: server.evidence_age_seconds});
      }
    }
    for (const r of data.refused) {
      counts.refused++;
      rows.push({id: r.server_id, host: r.hostname, state: "refused: " + r.reason,
                 age: r.age_seconds, evidence: null});
    }
    document.getElementById("counts").replaceChildren(
      ...STATES.flatMap(s => [el("dt", null, s), el("dd", null, counts[s])]));
    draw();
    document.getElementById("updated").textContent =
      data.servers.length + " servers, updated " + new Date().toLocaleTimeString();
  } catch (e) {
    document.getElementById("updated").textContent = "cannot reach the platform: " + e;
  }
}

refresh();
setInterval(refresh, 2000);
)js";
}

}  // namespace tolvanic::devplatform
