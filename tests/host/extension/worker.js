// The test copies this extension next to a config.json naming the loopback collector and
// the requests to send, one after the other, each once the previous one was answered.
// Every reply (and an early disconnect) is posted to the collector.
async function main() {
  const config = await (await fetch(chrome.runtime.getURL("config.json"))).json();
  const report = (step, body) =>
    fetch(`${config.collector}?step=${step}`, { method: "POST", body: JSON.stringify(body) });
  const port = chrome.runtime.connectNative("app.ondrix.host");
  let next = 0;
  port.onDisconnect.addListener(() =>
    report("disconnect", { error: chrome.runtime.lastError ? chrome.runtime.lastError.message : null }),
  );
  port.onMessage.addListener(async (reply) => {
    await report(next, reply);
    next += 1;
    if (next < config.requests.length) port.postMessage(config.requests[next]);
  });
  port.postMessage(config.requests[0]);
}
main().catch((e) => console.error(e));
