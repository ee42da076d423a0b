"use strict";
// Admin dashboard of the image gateway. The launcher hands the client and admin keys over in the
// address fragment; they are read once, wiped from the address bar and kept only in this closure.
// Everything the gateway answers (prompts, errors, labels) is outside input: it reaches the page
// through textContent and attributes only, never as markup.
(() => {
  const REFRESH_MS = 5000;
  const HELD_OR_WAITING = new Set(["queued", "claimed", "sending", "waiting_image", "needs_attention"]);
  const RETRYABLE = new Set(["needs_attention", "failed"]);
  const FINAL_FOR_CANCEL = new Set(["succeeded", "cancelled"]);

  // What each status word means, shown as a tooltip; the words themselves stay the gateway's.
  const MEANINGS = {
    queued: "Đang chờ một trình duyệt nhận việc",
    claimed: "Trình duyệt đã nhận việc, chưa gửi lời nhắc",
    sending: "Trình duyệt đang gửi lời nhắc",
    waiting_image: "Đã gửi lời nhắc, đang chờ ảnh",
    needs_attention: "Không rõ lời nhắc đã được gửi hay chưa: cần kiểm tra trình duyệt",
    failed: "Thất bại",
    succeeded: "Đã có ảnh",
    cancelled: "Đã hủy",
    idle: "Sẵn sàng và đang hỏi việc",
    busy: "Đang làm một việc",
    blocked: "Đang giữ một việc cần xem xét",
    stalled: "Sẵn sàng nhưng đã hơn 60 giây không hỏi việc",
    not_ready: "Chưa sẵn sàng nhận việc",
    offline: "Không liên lạc trong 90 giây qua",
    unobserved: "Chưa có trình duyệt nào báo cáo từ hồ sơ này",
    login_required: "Cần đăng nhập vào nhà cung cấp",
    paused: "Tạm dừng",
    authenticated: "Đã đăng nhập",
    unknown: "Chưa rõ",
    pending: "Chưa có ảnh",
    available: "Ảnh đang chờ ứng dụng tải về",
    consumed: "Ứng dụng đã nhận ảnh",
    expired: "Ảnh đã hết hạn và bị xóa",
    preparing: "Đang chuẩn bị",
    submitting: "Đang gửi",
    generating: "Đang tạo ảnh",
    not_sent: "Chưa gửi",
    completed: "Hoàn tất",
  };

  const $ = (id) => document.getElementById(id);
  const keys = { client: "", admin: "" };
  let refreshTimer = 0;
  let queue = Promise.resolve();
  let waiting = false;
  let lastJobs = new Map();

  // ---- keys -------------------------------------------------------------------------------

  function takeKeysFromAddress() {
    if (!location.hash || location.hash === "#") return;
    // The fragment is form-encoded: URLSearchParams reads "+" as a space and %XX as UTF-8.
    const params = new URLSearchParams(location.hash.slice(1));
    keys.client = params.get("client") || "";
    keys.admin = params.get("admin") || "";
    history.replaceState(history.state, "", location.pathname + location.search);
  }

  // ---- talking to the gateway ----------------------------------------------------------------

  class Refusal extends Error {
    constructor(status, text) {
      super(text);
      this.status = status;
    }
  }

  function refusalText(status, data, raw) {
    const detail = data && typeof data === "object" ? data.detail : undefined;
    if (typeof detail === "string") return detail;
    if (Array.isArray(detail)) {
      const parts = detail.map((entry) => {
        const loc = Array.isArray(entry && entry.loc) ? entry.loc.filter((p) => p !== "body") : [];
        const msg = entry && entry.msg !== undefined ? String(entry.msg) : "";
        return loc.length ? loc.join(".") + ": " + msg : msg;
      });
      if (parts.length) return parts.join("; ");
    }
    const text = (raw || "").trim();
    return text ? text.slice(0, 300) : "HTTP " + status;
  }

  async function call(method, path, key, body) {
    if (!key) throw new Refusal(0, "Thiếu khóa truy cập");
    // A browser sends header values as Latin-1 bytes while the gateway compares UTF-8 bytes: only
    // a key of printable ASCII can match.
    if (!/^[\x20-\x7e]*$/.test(key)) throw new Refusal(0, "Khóa truy cập có ký tự không dùng được trong trình duyệt");
    const init = {
      method,
      headers: { Authorization: "Bearer " + key },
      cache: "no-store",
      credentials: "omit",
    };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (_) {
      throw new Refusal(0, "Không kết nối được với cổng ảnh. Lumora có đang chạy không?");
    }
    const raw = await response.text();
    let data = null;
    try {
      data = raw ? JSON.parse(raw) : null;
    } catch (_) {
      data = null;
    }
    if (!response.ok) throw new Refusal(response.status, refusalText(response.status, data, raw));
    return data;
  }

  const seg = (value) => encodeURIComponent(value);

  // ---- small DOM helpers -----------------------------------------------------------------------

  function el(tag, options, ...children) {
    const node = document.createElement(tag);
    if (options) {
      for (const [name, value] of Object.entries(options)) {
        if (value === undefined || value === null) continue;
        if (name === "className") node.className = value;
        else if (name === "text") node.textContent = value;
        else if (name === "title") node.title = value;
        else if (name === "onclick") node.addEventListener("click", value);
        else if (name === "disabled") node.disabled = !!value;
        else node.setAttribute(name, value);
      }
    }
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  function badge(word) {
    const text = word === null || word === undefined || word === "" ? "—" : String(word);
    return el("span", { className: "badge s-" + text.replace(/[^a-z_]/g, ""), text, title: MEANINGS[text] });
  }

  // One wrapper per cell, so that on a narrow window the column name and the content sit side by side.
  function cell(label, options, ...children) {
    return el("td", Object.assign({ "data-label": label }, options || {}), el("div", null, ...children));
  }

  function sub(text) {
    return el("span", { className: "sub", text });
  }

  function excerpt(text, limit) {
    const flat = String(text || "").replace(/\s+/g, " ").trim();
    return flat.length > limit ? flat.slice(0, limit - 1) + "…" : flat;
  }

  function shortId(id) {
    return id ? String(id).slice(0, 8) : "";
  }

  // Rebuilding a table every few seconds must not throw the keyboard focus away.
  function keepingFocus(render) {
    const active = document.activeElement;
    const focusKey = active && active.dataset ? active.dataset.focusKey : undefined;
    render();
    if (focusKey) {
      const again = document.querySelector('[data-focus-key="' + CSS.escape(focusKey) + '"]');
      if (again && !again.disabled) again.focus();
    }
  }

  function showSectionError(id, error) {
    const node = $(id);
    if (error) {
      node.textContent = "Không tải được: " + error.message;
      node.hidden = false;
    } else {
      node.textContent = "";
      node.hidden = true;
    }
  }

  function notify(kind, text, detail) {
    const box = $("notices");
    const close = el("button", { type: "button", text: "Đóng", title: "Ẩn thông báo" });
    const note = el("div", { className: "notice " + kind, role: kind === "error" ? "alert" : "status" },
      el("span", null, text, detail ? el("span", { className: "detail", text: detail }) : null), close);
    close.addEventListener("click", () => note.remove());
    box.prepend(note);
    while (box.children.length > 4) box.lastElementChild.remove();
    if (kind === "ok") setTimeout(() => note.remove(), 8000);
  }

  // ---- times ----------------------------------------------------------------------------------

  const timeFormat = new Intl.DateTimeFormat("vi-VN", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  const dateTimeFormat = new Intl.DateTimeFormat("vi-VN", {
    day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit",
  });

  function localTime(seconds) {
    const date = new Date(seconds * 1000);
    const today = new Date();
    return date.toDateString() === today.toDateString() ? timeFormat.format(date) : dateTimeFormat.format(date);
  }

  function span(seconds) {
    const s = Math.max(0, Math.round(seconds));
    if (s < 60) return s + " giây";
    if (s < 3600) return Math.floor(s / 60) + " phút";
    if (s < 86400) return Math.floor(s / 3600) + " giờ";
    return Math.floor(s / 86400) + " ngày";
  }

  function age(seconds) {
    if (typeof seconds !== "number" || !(seconds > 0)) return null;
    const delta = Date.now() / 1000 - seconds;
    if (delta < 0) return "còn " + span(-delta);
    if (delta < 5) return "vừa xong";
    return span(delta) + " trước";
  }

  function whenText(seconds, never) {
    const ago = age(seconds);
    return ago ? localTime(seconds) + " · " + ago : never;
  }

  // ---- summary and jobs -------------------------------------------------------------------------

  function renderSummary(summary) {
    for (const card of document.querySelectorAll("#summary .card")) {
      const value = summary ? summary[card.dataset.key] : undefined;
      card.querySelector(".value").textContent = typeof value === "number" ? String(value) : "–";
      card.classList.toggle("alert", card.dataset.key === "needs_review" && value > 0);
      card.classList.toggle("bad", card.dataset.key === "failed" && value > 0);
    }
  }

  function jobRow(job) {
    const actions = [];
    if (RETRYABLE.has(job.status)) {
      actions.push(el("button", {
        type: "button", className: "primary", text: "Thử lại", "data-action": "retry",
        "data-focus-key": "retry:" + job.job_id, onclick: () => askRetry(job),
      }));
    }
    if (!FINAL_FOR_CANCEL.has(job.status)) {
      actions.push(el("button", {
        type: "button", className: "danger", text: "Hủy", "data-action": "cancel",
        "data-focus-key": "cancel:" + job.job_id, onclick: () => askCancel(job),
      }));
    }
    const times = [el("span", { text: "Tạo " + (job.created_at ? localTime(job.created_at) : "—") })];
    if (age(job.created_at)) times.push(sub(age(job.created_at)));
    if (job.updated_at && job.updated_at !== job.created_at) times.push(sub("cập nhật " + (age(job.updated_at) || "—")));
    if (HELD_OR_WAITING.has(job.status) && job.deadline) {
      times.push(sub("hạn " + localTime(job.deadline) + " (" + (age(job.deadline) || "—") + ")"));
    }
    const errorParts = [];
    if (job.error_type) errorParts.push(el("code", { text: job.error_type }));
    if (job.error) errorParts.push(el("span", { className: job.error_type ? "sub" : undefined, text: job.error }));
    return el("tr", { "data-job-id": job.job_id, "data-status": job.status },
      cell("Trạng thái", null, badge(job.status),
        sub("#" + shortId(job.job_id) + (job.attempt_count ? " · lần thử " + job.attempt_count : ""))),
      cell("Nhà cung cấp", null, String(job.provider ?? "")),
      cell("Dự án / Cảnh", null, el("span", { text: String(job.project_id ?? "") }), sub(String(job.scene_id ?? ""))),
      cell("Lời nhắc", { className: "prompt", title: excerpt(job.prompt, 1000) }, excerpt(job.prompt, 160)),
      cell("Gửi", null, badge(job.submission_status)),
      cell("Giao ảnh", null, badge(job.delivery_status)),
      cell("Lỗi", { className: "error-cell" }, ...(errorParts.length ? errorParts : ["—"])),
      cell("Thời gian", { className: "times" }, ...times),
      cell("Thao tác", { className: "actions" }, ...(actions.length ? actions : ["—"])));
  }

  function renderJobs(view) {
    const jobs = view && Array.isArray(view.jobs) ? view.jobs : [];
    lastJobs = new Map(jobs.map((job) => [job.job_id, job]));
    keepingFocus(() => $("jobs").tBodies[0].replaceChildren(...jobs.map(jobRow)));
    $("jobs-empty").hidden = !view || jobs.length > 0;
    $("jobs").hidden = jobs.length === 0;
    const total = view && view.summary ? view.summary.total : 0;
    $("jobs-hint").textContent = jobs.length && total > jobs.length
      ? "(" + jobs.length + " việc mới nhất trên tổng số " + total + ")" : "";
  }

  // ---- workers ------------------------------------------------------------------------------------

  function workerRow(worker) {
    const held = worker.job_id ? lastJobs.get(worker.job_id) : undefined;
    return el("tr", { "data-worker-id": worker.id },
      cell("Tên", null, el("span", { text: String(worker.label ?? "") }), sub("#" + shortId(worker.id))),
      cell("Nhà cung cấp", null, String(worker.provider ?? "")),
      cell("Trạng thái", null, worker.state ? badge(worker.state) : "—"),
      cell("Sẵn sàng", null, badge(worker.readiness),
        worker.supports_reference_image ? sub("nhận ảnh tham chiếu") : null),
      cell("Đăng nhập", null, worker.auth_state ? badge(worker.auth_state) : "—"),
      cell("Giai đoạn", null, String(worker.phase || "—")),
      cell("Liên lạc gần nhất", null, whenText(worker.last_seen, "đã ngắt kết nối")),
      cell("Lần hỏi việc gần nhất", null, whenText(worker.last_poll, "chưa hỏi việc")),
      cell("Việc đang giữ", null, worker.job_id ? el("span", { className: "mono", text: "#" + shortId(worker.job_id) }) : "—",
        held ? badge(held.status) : null));
  }

  // The pool view (client key) carries each worker's state and held job; the status view (admin
  // key) adds the login state. Either one alone still gives a useful list.
  function mergeWorkers(status, pool) {
    const authById = new Map();
    for (const row of (status && status.workers) || []) authById.set(row.id, row);
    if (pool && Array.isArray(pool.workers)) {
      return pool.workers.map((w) => Object.assign({}, w, { auth_state: (authById.get(w.id) || {}).auth_state }));
    }
    if (!status || !Array.isArray(status.workers)) return [];
    const now = Date.now() / 1000;
    return status.workers
      .map((w) => Object.assign({}, w, { online: now - w.last_seen < 90 }))
      .sort((a, b) => b.last_seen - a.last_seen);
  }

  function renderWorkers(status, pool) {
    for (const node of document.querySelectorAll("#pool-counts strong")) {
      const value = pool ? pool[node.dataset.key] : undefined;
      node.textContent = typeof value === "number" ? String(value) : "–";
    }
    const all = mergeWorkers(status, pool);
    const online = all.filter((w) => w.online);
    const offline = all.filter((w) => !w.online);
    keepingFocus(() => {
      $("workers").tBodies[0].replaceChildren(...online.map(workerRow));
      $("offline-workers").tBodies[0].replaceChildren(...offline.map(workerRow));
    });
    $("workers-empty").hidden = online.length > 0 || (!status && !pool);
    $("workers").hidden = online.length === 0;
    $("offline").hidden = offline.length === 0;
    $("offline-summary").textContent = "Trình duyệt ngoại tuyến (" + offline.length + ")";
  }

  // ---- profiles -------------------------------------------------------------------------------------

  function profileRow(profile) {
    const readiness = [badge(profile.readiness)];
    if (profile.polling_recent) readiness.push(sub("đang hỏi việc"));
    return el("tr", { "data-profile-id": profile.id },
      cell("Hồ sơ", null, el("span", { text: String(profile.label ?? profile.id) }),
        el("span", { className: "sub mono", text: String(profile.id) })),
      cell("Trạng thái", null, badge(profile.status)),
      cell("Sẵn sàng", null, ...readiness),
      cell("Đăng nhập", null, badge(profile.auth_state)),
      cell("Giai đoạn", null, String(profile.phase || "—")),
      cell("Liên lạc gần nhất", null, whenText(profile.last_seen, "chưa có")),
      cell("Thao tác", { className: "actions" }, el("button", {
        type: "button", text: "Mở trình duyệt", "data-action": "open",
        "data-focus-key": "open:" + profile.id, onclick: (event) => openProfile(profile, event.currentTarget),
      })));
  }

  function renderProfiles(view) {
    const profiles = view && Array.isArray(view.profiles) ? view.profiles : [];
    keepingFocus(() => $("profiles").tBodies[0].replaceChildren(...profiles.map(profileRow)));
    $("profiles-empty").hidden = !view || profiles.length > 0;
    $("profiles").hidden = profiles.length === 0;
  }

  // ---- refresh loop -----------------------------------------------------------------------------------

  async function loadAll() {
    const [status, pool, profiles] = await Promise.allSettled([
      call("GET", "/v1/admin/status", keys.admin),
      call("GET", "/v1/image-pool", keys.client),
      call("GET", "/v1/admin/browser-profiles", keys.admin),
    ]);
    const statusView = status.status === "fulfilled" ? status.value : null;
    const poolView = pool.status === "fulfilled" ? pool.value : null;
    showSectionError("status-error", status.status === "rejected" ? status.reason : null);
    showSectionError("pool-error", pool.status === "rejected" ? pool.reason : null);
    showSectionError("profiles-error", profiles.status === "rejected" ? profiles.reason : null);
    renderSummary(statusView && statusView.summary);
    renderJobs(statusView);
    renderWorkers(statusView, poolView);
    if (profiles.status === "fulfilled") renderProfiles(profiles.value);
    else renderProfiles(null);
    $("stamp").textContent = "Cập nhật lúc " + timeFormat.format(new Date()) + " · tự làm mới mỗi 5 giây";
  }

  // Loads run one after another: a refresh asked for while one runs (after an action, say) gets
  // a load of its own that starts once the running one has ended.
  function refresh() {
    clearTimeout(refreshTimer);
    if (waiting) return queue;
    waiting = true;
    queue = queue.then(() => {
      waiting = false;
      return loadAll();
    }).catch((error) => {
      $("stamp").textContent = "Lỗi khi hiển thị dữ liệu: " + error.message;
    }).finally(() => {
      clearTimeout(refreshTimer);
      if (!waiting) refreshTimer = setTimeout(tick, REFRESH_MS);
    });
    return queue;
  }

  function tick() {
    if (document.hidden) {
      refreshTimer = setTimeout(tick, REFRESH_MS);
      return;
    }
    refresh();
  }

  // ---- actions ------------------------------------------------------------------------------------------

  const dialog = {
    node: $("confirm"),
    onAccept: null,
  };

  function openDialog({ title, text, job, needsCheck, acceptText, acceptClass, onAccept }) {
    $("confirm-title").textContent = title;
    $("confirm-text").textContent = text;
    $("confirm-job").textContent = "Việc #" + shortId(job.job_id) + " (" + job.status + "): " + excerpt(job.prompt, 200);
    $("confirm-check-row").hidden = !needsCheck;
    $("confirm-check").checked = false;
    const accept = $("confirm-accept");
    accept.textContent = acceptText;
    accept.className = acceptClass;
    accept.disabled = needsCheck;
    dialog.onAccept = onAccept;
    dialog.node.showModal();
    $("confirm-dismiss").focus();
  }

  function closeDialog() {
    dialog.onAccept = null;
    if (dialog.node.open) dialog.node.close();
  }

  function askRetry(job) {
    openDialog({
      title: "Thử lại việc này?",
      text: "Thử lại sẽ gửi lời nhắc thêm một lần nữa. Trước hết hãy xem cửa sổ trình duyệt của lần thử trước: " +
        "nếu ảnh vẫn có thể xuất hiện ở đó, thử lại sẽ tạo ra ảnh trùng.",
      job, needsCheck: true, acceptText: "Thử lại", acceptClass: "primary",
      onAccept: () => resolveJob(job, { action: "retry", confirm_no_image_will_arrive: true },
        "Đã đưa việc #" + shortId(job.job_id) + " trở lại hàng đợi."),
    });
  }

  function askCancel(job) {
    openDialog({
      title: "Hủy việc này?",
      text: "Việc bị hủy sẽ không được xử lý tiếp và không thể thử lại.",
      job, needsCheck: false, acceptText: "Hủy việc", acceptClass: "danger primary",
      onAccept: () => resolveJob(job, { action: "cancel" }, "Đã hủy việc #" + shortId(job.job_id) + "."),
    });
  }

  async function resolveJob(job, body, done) {
    try {
      const record = await call("POST", "/v1/image-jobs/" + seg(job.job_id) + "/resolve", keys.admin, body);
      notify("ok", done, record && record.status ? "Trạng thái mới: " + record.status : undefined);
    } catch (error) {
      notify("error", "Cổng ảnh từ chối yêu cầu:", error.message);
    }
    await refresh();
  }

  async function withBusy(button, work) {
    if (button) button.disabled = true;
    try {
      await work();
    } finally {
      if (button) button.disabled = false;
    }
  }

  function prepareProfiles() {
    const provider = $("setup-provider").value;
    const count = Number($("setup-count").value);
    return withBusy($("setup-button"), async () => {
      try {
        const view = await call("POST", "/v1/admin/browser-profiles", keys.admin, { provider, count });
        renderProfiles(view);
        showSectionError("profiles-error", null);
        notify("ok", "Đã chuẩn bị " + count + " hồ sơ " + provider + ".");
      } catch (error) {
        notify("error", "Không chuẩn bị được hồ sơ:", error.message);
      }
    });
  }

  function openProfile(profile, button) {
    return withBusy(button, async () => {
      try {
        const answer = await call("POST", "/v1/admin/browser-profiles/" + seg(profile.id) + "/open", keys.admin);
        const lead = answer && answer.opened
          ? "Đã mở trình duyệt cho hồ sơ " + profile.id + "."
          : "Hồ sơ " + profile.id + " đang chạy; không mở thêm cửa sổ.";
        notify("ok", lead, answer && answer.message ? String(answer.message) : undefined);
      } catch (error) {
        notify("error", "Không mở được hồ sơ " + profile.id + ":", error.message);
      }
    });
  }

  // ---- start ------------------------------------------------------------------------------------------------

  function start() {
    takeKeysFromAddress();
    $("no-keys").hidden = !!(keys.client && keys.admin);
    $("refresh").addEventListener("click", () => refresh());
    $("setup-button").addEventListener("click", prepareProfiles);
    $("confirm-check").addEventListener("change", (event) => {
      $("confirm-accept").disabled = !event.currentTarget.checked;
    });
    $("confirm-dismiss").addEventListener("click", closeDialog);
    dialog.node.addEventListener("close", () => { dialog.onAccept = null; });
    $("confirm-accept").addEventListener("click", () => {
      const accept = dialog.onAccept;
      closeDialog();
      if (accept) accept();
    });
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) refresh();
    });
    // A new dashboard address pasted into this tab brings fresh keys.
    window.addEventListener("hashchange", () => {
      takeKeysFromAddress();
      $("no-keys").hidden = !!(keys.client && keys.admin);
      refresh();
    });
    refresh();
  }

  start();
})();
