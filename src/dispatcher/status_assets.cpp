/*
 * Holds the stylesheet and script of the status page as constant text and builds the content
 * security policy that admits them. In the browser, the script listens to the event stream at
 * /events; each "status" event carries a full JSON snapshot, from which render rebuilds the
 * tables, and a one-second timer advances the durations in between. The policy names the two texts
 * by their hashes, so a page must embed what statusStyle and statusScript return byte for byte,
 * leading line break included, or the browser refuses them.
 */
#include "dispatcher/status_assets.h"

#include <array>
#include <string>

#include <openssl/evp.h>

namespace orvak::dispatcher {
namespace {

// The state-busy, state-free and state-lost classes pair with the names the script builds from a
// slot's state, so a state renamed there loses its colour here. Cells of class wide disappear on
// screens up to 40rem; a column's header needs the class too, or the headings no longer line up
// with the cells.
constexpr std::string_view kStyle = R"css(
:root { color-scheme: light dark; --line: #8884; --muted: #777; --busy: #b45309; --free: #15803d; --lost: #b91c1c; }
* { box-sizing: border-box; }
body { font: 15px/1.45 system-ui, sans-serif; margin: 0 auto; padding: 1rem; max-width: 72rem; }
header h1 { font-size: 1.4rem; margin: 0 0 .25rem; }
.facts { margin: 0; color: var(--muted); }
.facts b { color: CanvasText; font-weight: 600; }
.live { margin: .25rem 0 0; font-size: .9rem; color: var(--muted); }
h2 { font-size: 1.1rem; margin: 1.5rem 0 .5rem; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .35rem .5rem; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-size: .8rem; text-transform: uppercase; letter-spacing: .04em; color: var(--muted); }
td.empty { color: var(--muted); font-style: italic; }
.state { font-weight: 600; }
.state-busy { color: var(--busy); }
.state-free { color: var(--free); }
.state-lost { color: var(--lost); }
.intent { display: block; color: var(--muted); font-size: .9rem; overflow-wrap: anywhere; }
.more { color: var(--muted); }
@media (max-width: 40rem) {
  body { padding: .5rem; font-size: 14px; }
  th, td { padding: .3rem .25rem; }
  .wide { display: none; }
}
)css";

// Values from the snapshot are set through textContent, so markup in them shows as plain text.
// words gives at most two neighbouring units: 90061 seconds is "1 day 1 hour", and 3605 is "1
// hour" because the zero minutes end the list. Durations add the browser's elapsed time to the
// seconds sent, so a clock that differs from the server's does no harm. render empties ticking
// first, or the timer would go on updating removed cells. The column counts given to fill (7, 4
// and 5) must match the page's tables.
constexpr std::string_view kScript = R"js(
"use strict";
(function () {
  const byId = (id) => document.getElementById(id);
  const live = byId("live");

  function words(seconds) {
    if (seconds < 1) return "just now";
    const units = [[86400, "day"], [3600, "hour"], [60, "minute"], [1, "second"]];
    const parts = [];
    for (const [size, name] of units) {
      const count = Math.floor(seconds / size);
      if (count === 0) {
        if (parts.length > 0) break;
        continue;
      }
      seconds -= count * size;
      parts.push(count + " " + name + (count === 1 ? "" : "s"));
      if (parts.length === 2) break;
    }
    return parts.join(" ");
  }

  function text(tag, value, className) {
    const node = document.createElement(tag);
    if (value !== undefined && value !== null) node.textContent = String(value);
    if (className) node.className = className;
    return node;
  }

  // Links go to the forge only, and only over http(s).
  function forgeLink(forge, repo, kind, number) {
    const label = repo + (kind === "pulls" ? " !" : " #") + number;
    const slash = repo.indexOf("/");
    if (!/^https?:\/\//.test(forge) || slash < 0) return text("span", label);
    const link = text("a", label);
    link.href = forge.replace(/\/+$/, "") + "/" + encodeURIComponent(repo.slice(0, slash)) + "/" +
      encodeURIComponent(repo.slice(slash + 1)) + "/" + kind + "/" + Number(number);
    link.rel = "noreferrer";
    return link;
  }

  function request(forge, item) {
    const cell = document.createElement("td");
    if (item.repo && item.issue > 0) cell.append(forgeLink(forge, item.repo, "issues", item.issue));
    else if (item.room) cell.append(text("span", "chat " + item.room));
    else if (item.repo) cell.append(text("span", item.repo));
    else cell.append(text("span", "—"));
    if (item.intent) cell.append(text("span", item.intent, "intent"));
    return cell;
  }

  // Durations that keep counting between events: [node, seconds at the event].
  let ticking = [];
  let receivedAt = Date.now();
  function counting(seconds, className) {
    const node = text("td", words(seconds), className);
    ticking.push([node, seconds]);
    return node;
  }
  function tick() {
    const passed = Math.floor((Date.now() - receivedAt) / 1000);
    for (const [node, seconds] of ticking) node.textContent = words(seconds + passed);
  }

  function fill(id, rows, empty, columns) {
    const body = byId(id).tBodies[0];
    if (rows.length === 0) {
      const row = document.createElement("tr");
      const cell = text("td", empty, "empty");
      cell.colSpan = columns;
      row.append(cell);
      body.replaceChildren(row);
      return;
    }
    body.replaceChildren(...rows);
  }

  function render(status) {
    ticking = [];
    receivedAt = Date.now();
    const forge = status.forge_url || "";
    byId("repo").textContent = status.repository;
    byId("version").textContent = status.version;
    byId("relay").textContent = status.relay.state + (status.relay.error ? ": " + status.relay.error : "");
    const uptime = byId("uptime");
    ticking.push([uptime, status.uptime_seconds]);
    uptime.textContent = words(status.uptime_seconds);

    fill("slots", status.slots.map((slot) => {
      const row = document.createElement("tr");
      row.dataset.slot = slot.name;
      row.dataset.state = slot.state;
      row.append(text("td", slot.name),
        text("td", slot.state, "state state-" + slot.state.replace(/[^a-z]/g, "")));
      if (slot.state === "free") row.append(text("td", "—"));
      else row.append(request(forge, slot));
      row.append(text("td", slot.user || "—", "wide"));
      const pr = document.createElement("td");
      pr.className = "wide";
      if (slot.opened_pr > 0 && slot.repo) pr.append(forgeLink(forge, slot.repo, "pulls", slot.opened_pr));
      else pr.textContent = slot.opened_pr > 0 ? "#" + slot.opened_pr : "—";
      row.append(pr);
      row.append(text("td", slot.busy_since || "—", "wide"));
      row.append(slot.busy_since ? counting(slot.busy_seconds) : text("td", "—"));
      return row;
    }), "No slots configured.", 7);

    byId("queue-count").textContent = "(" + status.queue_length + ")";
    fill("queue", status.queue.map((item) => {
      const row = document.createElement("tr");
      row.dataset.position = item.position;
      row.append(text("td", item.position), request(forge, item), text("td", item.user || "—"),
        item.queued_at ? counting(item.waiting_seconds) : text("td", "—"));
      return row;
    }), "Nothing is waiting.", 4);
    const hidden = status.queue_length - status.queue.length;
    byId("queue-more").textContent = hidden > 0 ? "… and " + hidden + " more" : "";

    fill("activity", status.activity.map((entry) => {
      const row = document.createElement("tr");
      row.append(text("td", entry.at), text("td", entry.kind), text("td", entry.slot || "—"),
        request(forge, entry), text("td", [entry.user, entry.detail].filter(Boolean).join(" — ") || "—", "wide"));
      return row;
    }), "Nothing has happened yet.", 5);
  }

  const events = new EventSource("/events");
  events.addEventListener("status", (event) => {
    let status;
    try {
      status = JSON.parse(event.data);
    } catch (_) {
      return;
    }
    render(status);
    live.textContent = "Live: updated " + new Date().toLocaleTimeString() + ".";
  });
  events.addEventListener("open", () => { live.textContent = "Live."; });
  events.addEventListener("error", () => { live.textContent = "Connection lost; reconnecting…"; });
  setInterval(tick, 1000);
})();
)js";

// "'sha256-<base64 of the text's SHA-256>'", as a CSP source expression.
std::string hashSource(std::string_view text) {
    // Sized for the longest digest OpenSSL offers; `length` tells how much of it was filled, 32
    // bytes for SHA-256.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    // Base64 writes four characters for every three bytes or part of three, and EVP_EncodeBlock
    // adds a terminating NUL, hence the extra one. A 32-byte digest gives 44 characters.
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
    const int written = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
    // The string is built from the returned count, which leaves out the NUL; one inside the policy
    // would spoil the header.
    return "'sha256-" +
           std::string(reinterpret_cast<const char*>(encoded.data()),
                       static_cast<std::size_t>(written)) +
           "'";
}

}  // namespace

// The view refers to a constant that lives as long as the program, so callers may keep it.
std::string_view statusStyle() { return kStyle; }

std::string_view statusScript() { return kScript; }

std::string_view statusContentSecurityPolicy() {
    // Built on the first call and kept, since the texts do not change; C++ makes this
    // initialisation happen once even when several threads call together. Being static, it also
    // keeps the returned view valid. default-src 'none' blocks whatever is not listed, so
    // connect-src 'self' is needed for the script's event stream. The hashes are computed from the
    // constants themselves, so an edit to the style or script needs no change here.
    static const std::string policy =
        "default-src 'none'; script-src " + hashSource(kScript) + "; style-src " +
        hashSource(kStyle) +
        "; connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'";
    return policy;
}

}  // namespace orvak::dispatcher
