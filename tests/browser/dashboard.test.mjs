// Drives the admin dashboard in headless Chromium against a real gateway started from the build
// folder (`image-gateway init` + `serve`). Usage: node dashboard.test.mjs <build-dir>
// (or QUEN_MARK_BUILD_DIR=<build-dir>). Writes <build-dir>/dashboard-screenshot.png.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const BUILD_DIR = path.resolve(process.argv[2] || process.env.QUEN_MARK_BUILD_DIR || "build");
const GATEWAY = path.join(BUILD_DIR, "image-gateway");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--disable-quic",
];
const STARTUP_MS = 30000;

let gateway; // { base, keys, tmp, profileRoot, child }
for (const signal of ["SIGINT", "SIGTERM"]) process.once(signal, () => process.exit(130));
let browser;

// ---- the gateway under test ----------------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function waitForBanner(child, port) {
  return new Promise((resolve, reject) => {
    let out = "";
    let err = "";
    const timer = setTimeout(() => finish(new Error("gateway did not start in time\n" + out + err)), STARTUP_MS);
    const finish = (error) => {
      clearTimeout(timer);
      child.stdout.removeAllListeners("data");
      child.removeAllListeners("exit");
      if (error) reject(error); else resolve();
    };
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.includes("Image gateway: http://127.0.0.1:" + port)) finish();
    });
    child.stderr.on("data", (chunk) => { err += chunk; });
    child.on("exit", (code) => finish(new Error("gateway exited with " + code + "\n" + out + err)));
  });
}

// `keys`, when given, replaces the fresh keys that `init` wrote (as a hand-edited file would).
async function startGateway(keys) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "dashboard-test-"));
  const state = path.join(tmp, "state");
  const local = path.join(tmp, "local");
  const programs = path.join(tmp, "programs"); // no browser installed here: opening a profile is refused
  process.once("exit", () => fs.rmSync(tmp, { recursive: true, force: true }));
  fs.mkdirSync(local);
  fs.mkdirSync(programs);
  const env = { ...process.env, LOCALAPPDATA: local, PROGRAMFILES: programs, "PROGRAMFILES(X86)": programs };
  delete env.QUEN_MARK_EXTENSION_DIR;
  execFileSync(GATEWAY, ["init", "--state-dir", state], { env, stdio: "pipe" });
  if (keys) fs.writeFileSync(path.join(state, "credentials.json"), JSON.stringify(keys, null, 2));
  const credentials = JSON.parse(fs.readFileSync(path.join(state, "credentials.json"), "utf8"));
  // Another program may take the free port between the probe and the bind: try a few.
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = spawn(GATEWAY, ["serve", "--state-dir", state, "--port", String(port)], {
      env, stdio: ["ignore", "pipe", "pipe"],
    });
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    // A run cut short (a time-out, an interrupt) must not leave the gateway serving.
    process.once("exit", () => child.kill("SIGKILL"));
    try {
      await waitForBanner(child, port);
      child.stdout.resume();
      child.stderr.resume();
      return {
        base: "http://127.0.0.1:" + port, keys: credentials, tmp, child,
        profileRoot: path.join(local, "QuenMark", "ImageProfiles"),
      };
    } catch (error) {
      lastError = error;
      child.kill("SIGKILL");
    }
  }
  throw lastError;
}

async function stopGateway(served) {
  if (!served) return;
  const { child, tmp } = served;
  if (child.exitCode === null && child.signalCode === null) {
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  }
  fs.rmSync(tmp, { recursive: true, force: true });
}

async function api(method, route, key, body, headers = {}) {
  const response = await fetch(gateway.base + route, {
    method,
    headers: { Authorization: "Bearer " + key, ...(body ? { "Content-Type": "application/json" } : {}), ...headers },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}

let submissions = 0;
async function submitJob(fields) {
  const answer = await api("POST", "/v1/image-jobs", gateway.keys.client_key, fields,
    { "Idempotency-Key": "dashboard-test-" + ++submissions });
  assert.equal(answer.status, 202, JSON.stringify(answer.body));
  return answer.body.job_id;
}

async function jobStatus(jobId) {
  const answer = await api("GET", "/v1/image-jobs/" + jobId, gateway.keys.client_key);
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body;
}

async function registerWorker(provider, label) {
  const key = gateway.keys.worker_key;
  const registered = await api("POST", "/v1/workers/register", key, { provider, label });
  assert.equal(registered.status, 200, JSON.stringify(registered.body));
  const worker = { id: registered.body.worker_id, token: registered.body.worker_token };
  const call = (route, body) => api("POST", "/v1/workers/" + worker.id + route, key, body, { "X-Worker-Token": worker.token });
  worker.heartbeat = (body) => call("/heartbeat", body);
  // Claims the next job and reports it failed; answers the failed job's id.
  worker.failNext = async (message, errorType) => {
    const claim = await call("/claim");
    assert.equal(claim.status, 200, JSON.stringify(claim.body));
    assert.ok(claim.body.job, "a queued job to claim");
    const { job_id: jobId, attempt_id: attemptId } = claim.body.job;
    const event = await call("/jobs/" + jobId + "/event",
      { attempt_id: attemptId, event: "failed", message, error_type: errorType });
    assert.equal(event.status, 200, JSON.stringify(event.body));
    assert.equal(event.body.status, "failed");
    return jobId;
  };
  return worker;
}

// ---- the page ------------------------------------------------------------------------------------

// The launcher's form encoding: letters, digits and "_.-~" kept, a space as "+", every other
// byte of the UTF-8 form as %XX.
function formEncode(text) {
  return [...new TextEncoder().encode(text)].map((byte) => {
    const char = String.fromCharCode(byte);
    if (/[A-Za-z0-9_.~-]/.test(char)) return char;
    if (char === " ") return "+";
    return "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }).join("");
}

function dashboardAddress(client, admin) {
  return gateway.base + "/#client=" + formEncode(client) + "&admin=" + formEncode(admin);
}

// Opens a page whose clock is paused once loaded, so that the 5-second refresh fires only when a
// test advances the clock. Collects console errors, script errors and policy violations.
async function openDashboard(address, viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage({ viewport });
  const seen = { problems: [], console: [] };
  page.on("console", (message) => {
    seen.console.push(message.text());
    if (message.type() === "error") seen.problems.push("console: " + message.text());
  });
  page.on("pageerror", (error) => seen.problems.push("script: " + error.message));
  await page.exposeBinding("reportViolation", (_source, text) => seen.problems.push("policy: " + text));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      window.reportViolation(event.violatedDirective + " " + event.blockedURI);
    });
  });
  await page.clock.install({ time: Date.now() });
  await page.goto(address);
  await page.locator("#stamp", { hasText: "Cập nhật lúc" }).waitFor();
  await page.clock.pauseAt(Date.now() + 500);
  return { page, seen };
}

async function summaryOf(page) {
  return page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#summary .card")]
    .map((card) => [card.dataset.key, card.querySelector(".value").textContent])));
}

async function waitForSummary(page, expected) {
  await page.waitForFunction((want) => {
    const cards = [...document.querySelectorAll("#summary .card")];
    return cards.every((card) => want[card.dataset.key] === undefined
      || card.querySelector(".value").textContent === String(want[card.dataset.key]));
  }, expected, { timeout: 10000 }).catch(async () => {
    assert.deepEqual(await summaryOf(page), Object.fromEntries(Object.entries(expected).map(([k, v]) => [k, String(v)])));
  });
}

const jobRow = (page, jobId) => page.locator(`#jobs tr[data-job-id="${jobId}"]`);

function assertNoKeyIn(text, where) {
  for (const [name, key] of Object.entries(gateway.keys)) {
    assert.ok(!text.includes(key), `${name} appears in ${where}`);
  }
}

async function closeDashboard({ page, seen }, { expectProblems = false } = {}) {
  assertNoKeyIn(await page.content(), "the page");
  assertNoKeyIn(seen.console.join("\n"), "the console");
  if (!expectProblems) assert.deepEqual(seen.problems, []);
  await page.close();
}

// ---- tests ---------------------------------------------------------------------------------------

before(async () => {
  assert.ok(fs.existsSync(GATEWAY), "gateway program at " + GATEWAY);
  gateway = await startGateway();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});

after(async () => {
  if (browser) await browser.close();
  await stopGateway(gateway);
});

// Jobs made by the API in one test and acted on in the next ones.
const jobs = {};
let worker;

test("the page loads cleanly, forgets the address's keys and stores nothing", async () => {
  const view = await openDashboard(dashboardAddress(gateway.keys.client_key, gateway.keys.admin_key));
  const { page } = view;
  assert.equal(page.url(), gateway.base + "/");
  assert.equal(await page.evaluate(() => location.hash), "");
  assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length]), [0, 0]);
  assert.equal(await page.locator("#no-keys").isHidden(), true);
  assert.deepEqual(await summaryOf(page),
    { total: "0", completed: "0", failed: "0", needs_review: "0", running: "0", queued: "0" });
  assert.equal(await page.locator("#jobs-empty").isVisible(), true);
  await closeDashboard(view);
});

test("summary, jobs and workers show what the API did, prompts as plain text", async () => {
  const markup = '<img src=x onerror="window.injected=1"><b>Đồi chè</b> lúc bình minh';
  jobs.first = await submitJob({ prompt: markup, provider: "gemini", scene_id: "s1", project_id: "phim-ngan" });
  jobs.second = await submitJob({ prompt: "Phố cổ Hội An về đêm", provider: "chatgpt", scene_id: "s2" });
  jobs.third = await submitJob({ prompt: "Cánh đồng lúa chín", provider: "gemini", scene_id: "s3" });
  worker = await registerWorker("gemini", "Thẻ Gemini thử nghiệm");
  assert.equal((await worker.heartbeat({ readiness: "ready", auth_state: "authenticated", phase: "idle" })).status, 200);
  assert.equal(await worker.failNext("Không tìm thấy ô nhập lời nhắc", "no_editor"), jobs.first);

  const view = await openDashboard(dashboardAddress(gateway.keys.client_key, gateway.keys.admin_key));
  const { page } = view;
  await waitForSummary(page, { total: 3, completed: 0, failed: 1, needs_review: 0, running: 0, queued: 2 });

  const failed = jobRow(page, jobs.first);
  assert.equal(await failed.getAttribute("data-status"), "failed");
  assert.match(await failed.innerText(), /failed/);
  assert.ok((await failed.innerText()).includes('<img src=x onerror="window.injected=1"><b>Đồi chè</b>'));
  assert.match(await failed.innerText(), /no_editor/);
  assert.match(await failed.innerText(), /Không tìm thấy ô nhập lời nhắc/);
  assert.match(await failed.innerText(), /phim-ngan/);
  assert.equal(await failed.locator('button[data-action="retry"]').count(), 1);
  assert.equal(await failed.locator('button[data-action="cancel"]').count(), 1);
  assert.equal(await page.locator("#jobs img, #jobs b").count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);

  const queued = jobRow(page, jobs.second);
  assert.equal(await queued.getAttribute("data-status"), "queued");
  assert.match(await queued.innerText(), /chatgpt/);
  assert.equal(await queued.locator('button[data-action="retry"]').count(), 0);
  assert.equal(await queued.locator('button[data-action="cancel"]').count(), 1);

  // The worker is ready, polled with its claim and holds nothing now: idle, and counted as ready.
  const workerRow = page.locator(`#workers tr[data-worker-id="${worker.id}"]`);
  assert.match(await workerRow.innerText(), /Thẻ Gemini thử nghiệm/);
  assert.match(await workerRow.innerText(), /idle/);
  assert.match(await workerRow.innerText(), /authenticated/);
  assert.equal(await page.locator('#pool-counts [data-key="online_workers"]').textContent(), "1");
  assert.equal(await page.locator('#pool-counts [data-key="ready_workers"]').textContent(), "1");
  assert.equal(await page.locator('#pool-counts [data-key="queued_jobs"]').textContent(), "2");

  // The page refreshes by itself: a job submitted now shows up once five seconds have passed.
  jobs.fourth = await submitJob({ prompt: "Thuyền trên vịnh Hạ Long", provider: "auto", scene_id: "s4" });
  assert.equal(await jobRow(page, jobs.fourth).count(), 0);
  await page.clock.runFor(5000);
  await jobRow(page, jobs.fourth).waitFor();
  await waitForSummary(page, { total: 4, queued: 3 });
  await closeDashboard(view);
});

test("retry asks for confirmation first, then requeues the failed job", async () => {
  const view = await openDashboard(dashboardAddress(gateway.keys.client_key, gateway.keys.admin_key));
  const { page } = view;
  const dialog = page.locator("#confirm");
  await jobRow(page, jobs.first).locator('button[data-action="retry"]').click();
  await dialog.waitFor();
  assert.equal(await page.locator("#confirm-check").isVisible(), true);
  assert.equal(await page.locator("#confirm-accept").isDisabled(), true, "retry needs the confirmation ticked");
  await page.locator("#confirm-dismiss").click();
  await dialog.waitFor({ state: "hidden" });
  assert.equal((await jobStatus(jobs.first)).status, "failed");

  await jobRow(page, jobs.first).locator('button[data-action="retry"]').click();
  await page.locator("#confirm-check").check();
  await page.locator("#confirm-accept").click();
  await page.locator(`#jobs tr[data-job-id="${jobs.first}"][data-status="queued"]`).waitFor();
  const record = await jobStatus(jobs.first);
  assert.equal(record.status, "queued");
  assert.equal(record.submission_status, "pending");
  assert.equal(record.error, null);
  await page.locator(".notice.ok").waitFor();
  await waitForSummary(page, { failed: 0, queued: 4 });
  await closeDashboard(view);
});

test("cancel ends a queued job after a confirmation", async () => {
  const view = await openDashboard(dashboardAddress(gateway.keys.client_key, gateway.keys.admin_key));
  const { page } = view;
  await jobRow(page, jobs.second).locator('button[data-action="cancel"]').click();
  await page.locator("#confirm").waitFor();
  assert.equal(await page.locator("#confirm-check").isVisible(), false);
  await page.locator("#confirm-accept").click();
  const cancelled = page.locator(`#jobs tr[data-job-id="${jobs.second}"][data-status="cancelled"]`);
  await cancelled.waitFor();
  assert.equal(await cancelled.locator("button").count(), 0);
  assert.equal((await jobStatus(jobs.second)).status, "cancelled");
  await waitForSummary(page, { total: 4, queued: 3 });
  await closeDashboard(view);
});

test("an action on a job that changed meanwhile shows the gateway's refusal", async () => {
  const failedId = await worker.failNext("Hết thời gian chờ", "timeout");
  const view = await openDashboard(dashboardAddress(gateway.keys.client_key, gateway.keys.admin_key));
  const { page } = view;
  await page.locator(`#jobs tr[data-job-id="${failedId}"][data-status="failed"]`).waitFor();
  // Someone else retries it first; the page still offers the retry until its next refresh.
  const retried = await api("POST", "/v1/image-jobs/" + failedId + "/resolve", gateway.keys.admin_key,
    { action: "retry", confirm_no_image_will_arrive: true });
  assert.equal(retried.status, 200);
  await jobRow(page, failedId).locator('button[data-action="retry"]').click();
  await page.locator("#confirm-check").check();
  await page.locator("#confirm-accept").click();
  const refusal = page.locator(".notice.error");
  await refusal.waitFor();
  assert.match(await refusal.innerText(),
    /Only failed\/unknown jobs can be retried; successful images cannot be cancelled/);
  await page.locator(`#jobs tr[data-job-id="${failedId}"][data-status="queued"]`).waitFor();
  // A refused request logs the failed load in the console; nothing else may.
  await closeDashboard(view, { expectProblems: true });
  assert.ok(view.seen.problems.every((text) => /status of 409/.test(text)), view.seen.problems.join("\n"));
});

test("prepare creates profile folders that then appear in the list; refusals show their detail", async () => {
  const view = await openDashboard(dashboardAddress(gateway.keys.client_key, gateway.keys.admin_key));
  const { page } = view;
  assert.equal(await page.locator("#profiles-empty").isVisible(), true);
  await page.locator("#setup-provider").selectOption("chatgpt");
  await page.locator("#setup-count").selectOption("2");
  await page.locator("#setup-button").click();
  await page.locator('#profiles tr[data-profile-id="chatgpt-2"]').waitFor();
  assert.deepEqual(await page.locator("#profiles tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.profileId)),
    ["chatgpt-1", "chatgpt-2"]);
  for (const id of ["chatgpt-1", "chatgpt-2"]) {
    assert.ok(fs.statSync(path.join(gateway.profileRoot, id)).isDirectory(), id + " folder");
  }
  assert.equal(fs.existsSync(path.join(gateway.profileRoot, "chatgpt-3")), false);
  const first = page.locator('#profiles tr[data-profile-id="chatgpt-1"]');
  assert.match(await first.innerText(), /Chatgpt 1/);
  assert.match(await first.innerText(), /unobserved/);

  // No browser is installed for the gateway here: opening is refused with the gateway's text.
  await first.locator('button[data-action="open"]').click();
  const refusal = page.locator(".notice.error", { hasText: "chatgpt-1" });
  await refusal.waitFor();
  assert.match(await refusal.innerText(), /Microsoft Edge\/Chrome not found/);

  // A validation refusal (422) lists the message of each entry, not an object dump.
  await page.locator("#setup-count").evaluate((select) => { select.options[4].value = "9"; });
  await page.locator("#setup-count").selectOption({ index: 4 });
  await page.locator("#setup-button").click();
  const invalid = page.locator(".notice.error", { hasText: "count" });
  await invalid.waitFor();
  const direct = await api("POST", "/v1/admin/browser-profiles", gateway.keys.admin_key, { provider: "chatgpt", count: 9 });
  assert.equal(direct.status, 422);
  const shown = await invalid.innerText();
  for (const entry of direct.body.detail) assert.ok(shown.includes(entry.msg), shown);
  assert.doesNotMatch(shown, /[{}]|\[object Object\]/);
  assert.equal(fs.existsSync(path.join(gateway.profileRoot, "chatgpt-5")), false);
  await closeDashboard(view, { expectProblems: true });
  assert.ok(view.seen.problems.every((text) => /status of 4(00|22)/.test(text)), view.seen.problems.join("\n"));
});

test("a wrong or missing key shows the gateway's refusal instead of data", async () => {
  assert.equal((await worker.heartbeat({ readiness: "ready", auth_state: "authenticated" })).status, 200);
  const wrongAdmin = await openDashboard(dashboardAddress(gateway.keys.client_key, "x".repeat(43)));
  const { page } = wrongAdmin;
  for (const id of ["#status-error", "#profiles-error"]) {
    assert.match(await page.locator(id).innerText(), /Invalid image gateway key/);
  }
  assert.equal(await page.locator("#pool-error").isHidden(), true, "the client key still opens the pool");
  assert.equal(await page.locator('#pool-counts [data-key="online_workers"]').textContent(), "1");
  assert.equal(await page.locator('#summary .card[data-key="total"] .value').textContent(), "–");
  await closeDashboard(wrongAdmin, { expectProblems: true });
  assert.ok(wrongAdmin.seen.problems.every((text) => /status of 401/.test(text)), wrongAdmin.seen.problems.join("\n"));

  const noKeys = await openDashboard(gateway.base + "/");
  assert.equal(await noKeys.page.locator("#no-keys").isVisible(), true);
  await closeDashboard(noKeys);
});

test("keys edited by hand are read back from their form encoding", async () => {
  const main = gateway;
  gateway = await startGateway({
    client_key: "client key+with&form=chars%2B #1 of the test",
    worker_key: "worker key for the hand-edited credentials",
    admin_key: "admin/key?with ~ spaces & plus+signs=ok;2",
  });
  try {
    const view = await openDashboard(dashboardAddress(gateway.keys.client_key, gateway.keys.admin_key));
    assert.equal(view.page.url(), gateway.base + "/");
    for (const id of ["#status-error", "#pool-error", "#profiles-error"]) {
      assert.equal(await view.page.locator(id).isHidden(), true, id + ": " + await view.page.locator(id).innerText());
    }
    assert.equal(await view.page.locator('#summary .card[data-key="total"] .value').textContent(), "0");
    await closeDashboard(view);
  } finally {
    await stopGateway(gateway);
    gateway = main;
  }
});

test("the page fits a narrow window; screenshot of the full dashboard", async () => {
  const narrow = await openDashboard(dashboardAddress(gateway.keys.client_key, gateway.keys.admin_key),
    { width: 390, height: 800 });
  const overflow = await narrow.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, "horizontal overflow of " + overflow + " px");
  await closeDashboard(narrow);

  // One failed job, so that the picture shows the retry beside the cancel.
  await worker.failNext("Trang nhà cung cấp báo lỗi", "provider_error");
  const wide = await openDashboard(dashboardAddress(gateway.keys.client_key, gateway.keys.admin_key));
  await wide.page.screenshot({ path: path.join(BUILD_DIR, "dashboard-screenshot.png"), fullPage: true });
  await closeDashboard(wide);
});
