/*
 * Holds the dashboard's page, script and style sheet as string literals, so the program needs no
 * asset files at run time. The browser loads the nearly empty page first, which pulls in the other
 * two; the script then fetches the server list every two seconds and fills the page. The three
 * texts are tied together by element ids and class names that the compiler can't check, so a
 * rename in one has to be repeated in the others. The returned views point at static storage and
 * stay valid for the life of the program.
 */
#include "devplatform/page.h"

namespace tolvanic::devplatform {

// The script looks up the ids "updated" and "servers", so both elements must stay. It is loaded
// with defer because it calls refresh() as soon as it runs, when those elements must already
// exist. Script and style are separate resources since kPagePolicy allows only those from the same
// origin: inline script or a style attribute added here would be blocked by the browser. The
// "loading" text stays until the first refresh succeeds or fails.
std::string_view PageHtml() {
  return R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tolvanic development platform</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1>tolvanic development platform</h1>
  <span id="updated">loading…</span>
  <a href="/fleet">fleet view</a>
</header>
<main id="servers"></main>
</body>
</html>
)html";
}

// The "js" delimiter is needed because the script itself contains )" and would otherwise end the
// literal. refresh() builds all cards before it replaces the old ones, so a failed fetch keeps the
// last data on screen and changes only the status line. Each server is merged with the reply's
// "now", so ages follow the platform's clock and not the browser's: 119 gives "119 s ago", 120
// gives "2 min ago" and 7200 gives "2 h ago". A status outside the four known ones gets the class
// status-unknown but keeps its text. The dot is live below 90 seconds since the last heartbeat.
std::string_view PageScript() {
  return R"js("use strict";
// Builds every element with DOM calls and text nodes: agent data is never parsed as markup.
function el(tag, cls, ...children) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function age(seconds) {
  if (seconds === null || seconds === undefined) return "never";
  if (seconds < 120) return seconds + " s ago";
  if (seconds < 7200) return Math.floor(seconds / 60) + " min ago";
  return Math.floor(seconds / 3600) + " h ago";
}

function num(value, digits) {
  return typeof value === "number" ? value.toFixed(digits) : "–";
}

function mib(bytes) {
  return typeof bytes === "number" ? (bytes / 1048576).toFixed(1) + " MiB" : "–";
}

function duration(seconds) {
  if (typeof seconds !== "number") return "–";
  const d = Math.floor(seconds / 86400), h = Math.floor(seconds % 86400 / 3600),
        m = Math.floor(seconds % 3600 / 60);
  return (d ? d + "d " : "") + h + "h " + m + "m";
}

function table(headers, rows) {
  const head = el("tr", null, ...headers.map(h => el("th", null, h)));
  return el("table", null, el("thead", null, head),
            el("tbody", null, ...rows.map(cells => el("tr", null, ...cells.map(c =>
              c instanceof Node ? el("td", null, c) : el("td", null, c))))));
}

function facts(pairs) {
  return el("dl", "facts", ...pairs.flatMap(([k, v]) => [el("dt", null, k), el("dd", null, v)]));
}

function text(value) {
  return value === null || value === undefined ? "" :
         typeof value === "string" ? value : JSON.stringify(value);
}

function statusBadge(status) {
  const known = ["ok", "warning", "critical", "error"].includes(status);
  return el("span", "badge status-" + (known ? status : "unknown"), status);
}

function vitals(server) {
  const hb = server.heartbeat || {};
  return el("section", "vitals", el("h3", null, "Vitals"), facts([
    ["uptime", duration(hb.uptime_seconds)],
    ["load 1m", num(hb.load_1m, 2)],
    ["memory", num(hb.memory_percent, 1) + " %"],
    ["root disk", num(hb.disk_root_percent, 1) + " %"],
    ["agent RSS", mib(hb.self_rss_bytes)],
    ["agent CPU", num(hb.self_cpu_percent, 2) + " %"],
    ["agent threads", text(hb.self_goroutines)],
    ["agent fds", text(hb.self_open_fds)],
  ]));
}

// The operator's name for a result (the monitors file's key) with the agent's label beside
// it; the built-in checks have no key and show their label alone.
function monitorName(names, label) {
  const keys = names && Object.hasOwn(names, label) && Array.isArray(names[label]) ?
               names[label] : [];
  const code = el("code", "label", label);
  return keys.length ? el("span", null, el("strong", "monitor-name", keys.join(", ")), " ", code)
                     : code;
}

function evidence(server) {
  const section = el("section", "evidence", el("h3", null, "Latest evidence ",
      el("small", null, server.evidence ? age(server.now - server.evidence_at) : "none yet")));
  if (server.evidence && server.evidence_late_seconds >= 10) {
    section.append(el("p", "late", "arrived " + server.evidence_late_seconds +
        " s late: kept by the agent while the platform could not be reached"));
  }
  // Beside the live result: how much kept evidence came in later, and how far back it reaches.
  const late = server.late_evidence_received;
  if (typeof late === "number" && late > 0 && typeof server.late_evidence_oldest === "number") {
    section.append(el("p", "late-summary", late + (late === 1 ? " message" : " messages") +
        " arrived late, measured as far back as " + age(server.now - server.late_evidence_oldest) +
        "; the history orders them by the time they were measured"));
  }
  const results = (server.evidence && server.evidence.monitors) || [];
  if (results.length) {
    section.append(table(["monitor", "status", "value", "error"], results.map(r =>
      [monitorName(server.names, text(r.monitor)), statusBadge(text(r.status)), text(r.value),
       text(r.error)])));
  }
  return section;
}

// null: the probe ran and found nothing; []: the probe's command could not run, and the
// agent sends no more than that, so the page says what that command is and how it fails.
function inventoryList(title, list, headers, row, why) {
  const box = el("div", "inventory-list", el("h4", null, title));
  if (list === null || list === undefined) box.append(el("p", "muted", "none found"));
  else if (!list.length) box.append(el("p", "muted unavailable", "probe unavailable: " + why));
  else box.append(table(headers, list.map(row)));
  return box;
}

const kProbeFailed = " failed to start, exited with an error or ran past its 5 s limit";

function inventory(server) {
  const inv = server.inventory;
  const section = el("section", "inventory", el("h3", null, "Inventory ",
      el("small", null, inv ? age(server.now - server.inventory_at) : "none yet")));
  if (!inv) return section;
  section.append(
    inventoryList("Containers", inv.docker, ["name", "image", "status", "ports"],
                  c => [text(c.name), text(c.image), text(c.status), text(c.ports)],
                  "docker is not installed, or \u201csudo -n docker ps\u201d" + kProbeFailed +
                  " (sudo may want a password)"),
    inventoryList("Services", inv.services, ["name", "status"],
                  s => [text(s.name), text(s.status)],
                  "\u201csystemctl list-units\u201d" + kProbeFailed + " (no systemd?)"),
    inventoryList("Listening ports", inv.ports, ["port", "process"],
                  p => [text(p.port), text(p.process)], "\u201css -tlnp\u201d" + kProbeFailed),
    inventoryList("Mounts", inv.mounts, ["mount", "size", "used"],
                  m => [text(m.mount), num(m.total_gb, 1) + " GiB", num(m.used_pct, 0) + " %"],
                  "\u201cdf\u201d" + kProbeFailed));
  return section;
}

// The first characters of the fingerprint, the whole value on hover.
function fingerprint(value) {
  const full = text(value);
  const node = el("code", "fingerprint", full.length > 16 ? full.slice(0, 16) + "…" : full);
  node.title = full;
  return node;
}

function describeServer(servers, id) {
  const other = servers.find(s => s.server_id === id);
  return other ? id + " (" + text(other.hostname) + ")" : id;
}

function serverCard(server, servers) {
  const fresh = server.last_heartbeat_age_seconds !== null &&
                server.last_heartbeat_age_seconds < 90;
  const card = el("article", "server",
    el("h2", null, el("span", "dot " + (fresh ? "live" : "stale")), text(server.hostname),
       el("small", null, " " + text(server.ip_address) + " · " + text(server.server_id))),
    facts([
      ["version", text(server.client_version)],
      ["os / arch", text(server.os) + " / " + text(server.arch)],
      ["fingerprint", fingerprint(server.client_fingerprint)],
      ["connected from", text(server.remote_addr)],
      ["last heartbeat", age(server.last_heartbeat_age_seconds)],
      ["heartbeats / evidence", server.heartbeats_received + " / " + server.evidence_received],
    ]));
  const twins = Array.isArray(server.same_fingerprint_as) ? server.same_fingerprint_as : [];
  if (twins.length) {
    card.append(el("p", "duplicate", "same fingerprint as " +
        twins.map(id => describeServer(servers, text(id))).join(", ") +
        ": one machine registered more than once, or a copied machine"));
  }
  if (server.last_error) {
    card.append(el("p", "last-error", "last error (" + age(server.now - server.last_error_at) +
                   "): ", el("code", null, text(server.last_error))));
  }
  card.append(vitals(server), evidence(server), inventory(server));
  return card;
}

function utc(seconds) {
  return typeof seconds === "number" ?
         new Date(seconds * 1000).toISOString().slice(0, 19).replace("T", " ") + " UTC" : "–";
}

// Agents whose heartbeat, evidence or task poll the platform answered 401: why they seem missing.
function refusedSection(refused) {
  if (!refused.length) return [];
  return [el("section", "refused", el("h2", null, "Refused agents"),
    table(["server id", "host", "refused", "reason", "from", "last time", "times"],
          refused.map(r => [el("code", null, text(r.server_id)), text(r.hostname),
                            text(r.endpoint), el("strong", null, text(r.reason)),
                            text(r.remote_addr), utc(r.at) + " (" + age(r.age_seconds) + ")",
                            text(r.count)])))];
}

async function refresh() {
  const status = document.getElementById("updated");
  try {
    const reply = await fetch("/api/servers", {cache: "no-store"});
    if (!reply.ok) throw new Error("HTTP " + reply.status);
    const data = await reply.json();
    const main = document.getElementById("servers");
    const cards = data.servers.map(s =>
      serverCard(Object.assign({now: data.now, names: data.monitor_names}, s), data.servers));
    if (!cards.length) {
      cards.push(el("p", "muted", "No agent has registered yet."));
    }
    main.replaceChildren(...refusedSection(data.refused || []), ...cards);
    status.textContent = "updated " + new Date(data.now * 1000).toLocaleTimeString();
  } catch (err) {
    status.textContent = "cannot reach the platform: " + err.message;
  }
}

refresh();
setInterval(refresh, 2000);
)js";
}

// The script puts some class names together from parts, such as "status-" plus the status and "dot
// " plus live or stale, so searching it for a full name like status-ok finds nothing although the
// rule is used. The facts grid repeats its columns in pairs because the list alternates terms and
// values; an odd number of columns would shift them against each other. The inventory heading
// spans all columns so that the lists start below it. Breaking text anywhere keeps long
// fingerprints and error texts from widening the page.
std::string_view PageStyle() {
  return R"css(body { font: 14px/1.4 system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #1d2430; }
header { display: flex; align-items: baseline; gap: 1em; padding: 12px 24px; background: #1d2430; color: #fff; }
header h1 { font-size: 18px; margin: 0; }
#updated { color: #aab3c2; font-size: 12px; }
main { padding: 16px 24px; display: grid; gap: 16px; }
.server { background: #fff; border-radius: 8px; padding: 16px 20px; box-shadow: 0 1px 3px rgba(0,0,0,.12); }
.server h2 { margin: 0 0 8px; font-size: 17px; }
.server h2 small { color: #66707f; font-weight: normal; }
h3 { font-size: 14px; margin: 16px 0 6px; border-bottom: 1px solid #e3e6ea; padding-bottom: 2px; }
h3 small { color: #66707f; font-weight: normal; }
h4 { font-size: 13px; margin: 8px 0 4px; }
.facts { display: grid; grid-template-columns: repeat(auto-fill, minmax(130px, max-content) minmax(160px, 1fr)); gap: 2px 12px; margin: 0; }
.facts dt { color: #66707f; }
.facts dd { margin: 0; overflow-wrap: anywhere; }
table { border-collapse: collapse; width: 100%; font-size: 13px; }
th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid #eef0f2; vertical-align: top; overflow-wrap: anywhere; }
th { color: #66707f; font-weight: 600; }
.badge { display: inline-block; padding: 0 8px; border-radius: 10px; color: #fff; font-weight: 600; }
.status-ok { background: #2e9d4f; }
.status-warning { background: #d99a00; }
.status-critical { background: #d1382e; }
.status-error { background: #7a3fb0; }
.status-unknown { background: #66707f; }
.inventory { display: grid; grid-template-columns: repeat(auto-fit, minmax(280px, 1fr)); gap: 0 16px; }
.inventory h3 { grid-column: 1 / -1; }
.refused { background: #fff; border-radius: 8px; padding: 12px 20px; border-left: 4px solid #d1382e; }
.refused h2 { margin: 0 0 6px; font-size: 16px; }
.duplicate { background: #fff4d6; border-left: 4px solid #d99a00; padding: 6px 10px; margin: 8px 0 0; }
.last-error { background: #fdecea; border-left: 4px solid #d1382e; padding: 6px 10px; margin: 8px 0 0; }
.muted { color: #66707f; margin: 2px 0; }
.dot { display: inline-block; width: 10px; height: 10px; border-radius: 50%; margin-right: 8px; }
.dot.live { background: #2e9d4f; }
.dot.stale { background: #b0b6bf; }
.monitor-name { margin-right: 4px; }
code.label { color: #66707f; }
code { font-family: ui-monospace, monospace; font-size: 12px; }
)css";
}

}  // namespace tolvanic::devplatform
