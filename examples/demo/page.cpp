// The demo page. Its script reaches ws and events relative to the page, so it also works when
// the page is published under a path prefix.
#include "page.hpp"

namespace demo {

namespace {

// The browser side of the checks: "websocket: ok" once a text and a 70000-byte binary message
// (long enough for a 64-bit frame length) came back unchanged, "events: ok" after three events
// numbered one after another.
constexpr const char* kScript = R"JS(
'use strict';
function show(id, text) { document.getElementById(id).textContent = text; }

(function checkWebSocket() {
  const url = new URL('ws', location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  const text = 'hello from the page \u2713';
  const bytes = new Uint8Array(70000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + 7) & 0xff;
  let state = 'text';
  const fail = (why) => { if (state !== 'done') { state = 'done'; show('websocket', 'websocket: failed (' + why + ')'); } };
  ws.onopen = () => { show('websocket', 'websocket: open'); ws.send(text); };
  ws.onmessage = (e) => {
    if (state === 'text') {
      if (e.data !== text) return fail('text echo differs');
      state = 'binary';
      ws.send(bytes);
    } else if (state === 'binary') {
      const got = new Uint8Array(e.data);
      if (got.length !== bytes.length || got.some((b, i) => b !== bytes[i])) return fail('binary echo differs');
      state = 'done';
      show('websocket', 'websocket: ok');
      ws.close(1000, 'done');
    }
  };
  ws.onerror = () => fail('error');
  ws.onclose = (e) => fail('closed with code ' + e.code);
})();

(function checkEvents() {
  const es = new EventSource('events');
  const log = document.getElementById('event-log');
  const ids = [];
  es.onopen = () => show('events', 'events: open');
  es.onmessage = (e) => {
    const item = document.createElement('li');
    item.textContent = e.lastEventId + ': ' + e.data;
    log.appendChild(item);
    ids.push(Number(e.lastEventId));
    if (ids.length === 3) {
      es.close();
      const numbered = ids[1] === ids[0] + 1 && ids[2] === ids[1] + 1;
      show('events', numbered ? 'events: ok' : 'events: failed (ids ' + ids.join(', ') + ')');
    }
  };
  es.onerror = () => { if (ids.length < 3) show('events', 'events: reconnecting'); };
})();
)JS";

}  // namespace

std::string demoPage(const RequestHead& head, unsigned long long served) {
  std::string rows;
  for (const auto& [k, v] : head.fields) {
    rows += "<tr><td>" + htmlEscape(k) + "</td><td>" + htmlEscape(v) + "</td></tr>\n";
  }
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Demo server</title>"
         "<style>body{font-family:sans-serif;margin:2em;max-width:60em}"
         "td{padding:0 1em 0 0;vertical-align:top;word-break:break-all}"
         "td:first-child{white-space:nowrap}"
         ".check{font-family:monospace;font-size:1.2em}</style></head>\n"
         "<body><h1>Hello from the demo server</h1>\n"
         "<p class=\"check\" id=\"websocket\">websocket: connecting</p>\n"
         "<p class=\"check\" id=\"events\">events: connecting</p>\n"
         "<ol id=\"event-log\"></ol>\n<h2>The request as received</h2>\n<p>" +
         htmlEscape(head.method) + " " + htmlEscape(head.target) + " " + head.version +
         " &mdash; request " + std::to_string(served) + " on this process</p>\n<table>\n" + rows +
         "</table>\n<script>" + kScript + "</script>\n</body></html>\n";
}

}  // namespace demo
