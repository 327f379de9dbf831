'use strict';
// Test-only page driver, injected by the end-to-end test into its own copy of
// the hub's web directory (never shipped). It long-polls the test's controller
// for snippets of JavaScript, runs each in the page and posts back the result.
// The controller's address replaces __CONTROLLER__ when the test copies it.
(function pageDriver() {
  const controller = '__CONTROLLER__';
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const AsyncFunction = Object.getPrototypeOf(async () => {}).constructor;

  async function run() {
    for (;;) {
      let command = null;
      try {
        const response = await fetch(`${controller}/next`, { cache: 'no-store' });
        command = await response.json();
      } catch {
        await sleep(200);
        continue;
      }
      if (!command || command.id === undefined) continue;  // the long poll ran out
      let result = null;
      let error = null;
      try {
        result = await new AsyncFunction(command.code)();
        if (result === undefined) result = null;
      } catch (err) {
        error = String(err);
      }
      try {
        await fetch(`${controller}/result`, { method: 'POST', body: JSON.stringify({ id: command.id, result, error }) });
      } catch { /* the controller went away: the test is over */ }
    }
  }
  run();
})();
