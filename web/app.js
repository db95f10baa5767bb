// Quillon Desktop page script: polls the state document, draws it, sends the
// user's actions to the local API and streams the chat. Every text from the
// server, the model or the user goes into the page as text, never as markup.
(function () {
  "use strict";

  var TOKEN = typeof window.__QUILLON_TOKEN__ === "string" ? window.__QUILLON_TOKEN__ : "";
  var POLL_MS = 1200;
  var GIB = 1073741824;
  var MIB = 1048576;
  var CHAT_HTTP_HINT = " — make sure a model is loaded under 03 Models & Engine.";
  // The texts that name the operating system, written into the page by the
  // program: "starting_server", "starting_server_cold", "settings_saved".
  var TEXTS = window.__QUILLON_TEXTS__ && typeof window.__QUILLON_TEXTS__ === "object" ? window.__QUILLON_TEXTS__ : {};

  var currentState = null;
  var chatHistory = [];
  var activeTab = "chat";
  var lastModelsRenderKey = "";
  var lastCustomRenderKey = "";
  var dismissedErrorKey = "";
  // The catalog row whose Delete asks for confirmation, and where its Cancel
  // goes: on the spot of the Delete button that was clicked.
  var confirmDelete = null;
  // The key each list was last drawn from (by element id).
  var listKeys = {};

  function $(id) { return document.getElementById(id); }

  function setShown(el, shown) { el.classList.toggle("hidden", !shown); }

  // Only a changed text is written, so that a selection in the page survives
  // the polls.
  function setText(el, text) { if (el.textContent !== text) el.textContent = text; }

  function setWidth(el, width) { if (el.style.width !== width) el.style.width = width; }

  // Rebuilds the children of list `id` with build() only when `key` differs
  // from the one it was last drawn from.
  function drawList(id, key, build) {
    if (listKeys[id] === key) return;
    listKeys[id] = key;
    var node = $(id);
    node.replaceChildren.apply(node, build());
  }

  // An element with optional classes and text content.
  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  // `name`, when given, is what a screen reader announces (the model it acts
  // on); `key` names the button's place in a table, so that a rebuilt table
  // gives the focus back to the button in the same place.
  function button(kind, label, disabled, onClick, name, key) {
    var b = el("button", kind, label);
    b.type = "button";
    b.disabled = !!disabled;
    b.addEventListener("click", onClick);
    if (name) b.setAttribute("aria-label", name);
    if (key) b.dataset.key = key;
    return b;
  }

  function failureText(error) {
    if (error && typeof error.message === "string" && error.message) return error.message;
    return String(error);
  }

  function fmtBytes(n) {
    if (!n) return "0 B";
    if (n >= GIB) return (n / GIB).toFixed(2) + " GiB";
    return (n / MIB).toFixed(1) + " MiB";
  }

  // Same-origin fetch with the JSON content type and the token; headers that
  // the caller gives are laid over these two.
  function api(path, options) {
    var opts = Object.assign({}, options || {});
    opts.headers = Object.assign({ "Content-Type": "application/json", "X-Quillon-Token": TOKEN },
                                 (options && options.headers) || {});
    return fetch(path, opts);
  }

  function post(path, body) {
    return api(path, { method: "POST", body: body === undefined ? "{}" : JSON.stringify(body) });
  }

  // The reply's JSON "error", or "HTTP {status}" when it has none.
  async function replyError(reply) {
    try {
      var data = JSON.parse(await reply.text());
      if (data && typeof data === "object" && data.error !== undefined && data.error !== null) {
        return String(data.error);
      }
    } catch (ignored) { /* a plain-text rejection */ }
    return "HTTP " + reply.status;
  }

  // The reply's error for the user: its JSON "error", else its plain text
  // (the framework's rejections), else "HTTP {status}".
  async function replyText(reply) {
    var body = "";
    try { body = await reply.text(); } catch (ignored) { /* no body */ }
    try {
      var data = JSON.parse(body);
      if (data && typeof data === "object" && data.error !== undefined && data.error !== null) {
        return String(data.error);
      }
    } catch (ignored) { /* plain text */ }
    return body.trim() || "HTTP " + reply.status;
  }

  // Runs an action; a failed request ends it quietly (no banner, no poll).
  function action(fn) {
    return function () {
      var args = arguments;
      return Promise.resolve().then(function () { return fn.apply(null, args); }).catch(function () {});
    };
  }

  // ---- tabs and banner ----

  function switchTab(tab) {
    activeTab = tab;
    document.querySelectorAll(".nav-btn").forEach(function (b) {
      var selected = b.getAttribute("data-tab") === tab;
      b.classList.toggle("active", selected);
      b.setAttribute("aria-selected", selected ? "true" : "false");
    });
    document.querySelectorAll(".panel").forEach(function (p) {
      p.classList.toggle("active", p.id === "panel-" + tab);
    });
  }

  // `kind` "ok" draws the neutral frame of a success; anything else the
  // crimson frame of a notice.
  function showBanner(title, body, logTail, kind) {
    $("global-banner").classList.toggle("ok", kind === "ok");
    setText($("gb-title"), title);
    setText($("gb-body"), body);
    var log = $("gb-log");
    var tail = typeof logTail === "string" ? logTail.trim() : "";
    if (tail) {
      setText(log, logTail);
      setShown(log, true);
    } else {
      setShown(log, false);
    }
    setShown($("global-banner"), true);
  }

  function hideBanner() { setShown($("global-banner"), false); }

  // ---- the state poll ----

  async function refreshState() {
    try {
      var reply = await api("/api/state");
      if (!reply.ok) {
        showBanner("API Auth / Bridge Error",
                   "Local backend returned HTTP " + reply.status + ". Restart Quillon Desktop if this persists.");
        return;
      }
      var state = await reply.json();
      currentState = state;
      renderState(state);
    } catch (error) {
      showBanner("Local Server Unreachable", failureText(error));
    }
  }

  function percent(done, total) { return Math.round(done * 100 / total); }

  function renderState(s) {
    var engine = s.engine;
    var ip = engine.install_progress;
    var dl = s.download;
    var loaded = modelLoaded(engine);

    // 1. Rail.
    setText($("tel-ram"), (typeof s.total_ram_gb === "number" ? s.total_ram_gb.toFixed(1) : "--") + " GB");
    setText($("tel-engine"), engine.installed ? "b13171 (" + engine.variant + ")" : "Missing");
    setText($("tel-model"), engine.loading ? "Loading..." : (loaded ? engine.loaded_model_id : "None"));
    var ple = "Idle";
    if (loaded) {
      var gpu = engine.active_gpu_layers;
      ple = (engine.tidewell_active ? "Lazy mmap · " : "Single · ") +
            (gpu === 0 ? "CPU" : "ngl=" + (gpu === null || gpu === undefined ? "?" : String(gpu)));
    }
    setText($("tel-ple"), ple);

    // 2. Engine notice.
    if (engine.last_error && engine.last_error !== dismissedErrorKey && !engine.loading) {
      showBanner("Engine Notice", engine.last_error, engine.last_log_tail);
    }

    // 3. Unload button.
    setShown($("btn-unload-model"), loaded);

    // 4. Engine line.
    var line;
    if (engine.loading) {
      line = engine.loading_message || TEXTS.starting_server || "";
    } else if (engine.installed) {
      line = "Installed (" + engine.variant + ") · " + engine.exe_path;
    } else {
      line = "Not installed yet — click Vulkan GPU (or CPU AVX2) to fetch official llama.cpp b13171.";
    }

    // 5. Install progress.
    if (ip.active) {
      setShown($("engine-progress-wrap"), true);
      var ipct = ip.bytes_total === 0 ? 15 : percent(ip.bytes_done, ip.bytes_total);
      setWidth($("engine-progress-fill"), ipct + "%");
      line = ip.message + " (" + fmtBytes(ip.bytes_done) + ")";
    } else {
      setShown($("engine-progress-wrap"), false);
      if (ip.error) line = "Engine error: " + ip.error;
    }
    setText($("engine-status-line"), line);

    // 6. Install buttons.
    var installBlocked = !!(ip.active || engine.loading);
    $("btn-install-vulkan").disabled = installBlocked;
    $("btn-install-cpu").disabled = installBlocked;

    // 7. Download banner.
    var dlShown = !!(dl.active || dl.error);
    setShown($("model-dl-banner"), dlShown);
    if (dlShown) {
      var dpct = dl.bytes_total === 0 ? 0 : Math.min(100, percent(dl.bytes_done, dl.bytes_total));
      var stage = dl.error ? "Download error: " + dl.error
        : dl.stage_label + " (" + fmtBytes(dl.bytes_done) + " / " + fmtBytes(dl.bytes_total) + ")";
      setText($("dl-stage-label"), stage);
      // The line is cut to fit its reserved place; the whole text stays at hand.
      if ($("dl-stage-label").title !== stage) $("dl-stage-label").title = stage;
      setText($("dl-pct"), dl.error ? "ERR" : dpct + "%");
      setWidth($("dl-progress-fill"), dpct + "%");
      setShown($("btn-cancel-dl"), !!dl.active);
    } else {
      setShown($("btn-cancel-dl"), false);
    }

    // 8. Models folder.
    setText($("models-dir-note"), "Local GGUF storage: " + s.models_dir);

    // 9. Catalog table.
    renderCatalog(s, loaded);

    // 10. Custom files.
    renderCustom(s);

    // 11. Agent panel.
    renderAgent(s.agent);

    // 11b. Workers group (it keeps the share boxes while they are typed in).
    if (s.workers) renderWorkers(s.workers);

    // 11c. The Local API group (its port box left alone while focused).
    renderLocalApi(s.local_api);

    // 12. Settings, unless the user is typing in them.
    var focused = document.activeElement;
    if (focused && $("panel-settings").contains(focused)) return;
    var c = s.config;
    $("cfg-ctx").value = String(c.context_length);
    $("cfg-threads").value = String(c.threads);
    $("cfg-ngl").value = String(c.gpu_layers);
    $("cfg-max-tok").value = String(c.max_tokens);
    $("cfg-temp").value = String(c.temperature);
    $("cfg-top-p").value = String(c.top_p);
    $("cfg-thinking").checked = c.enable_thinking === true;
    $("cfg-sys").value = c.system_prompt;
  }

  function renderCatalog(s, loaded) {
    var engine = s.engine;
    var dl = s.download;
    var loading = !!engine.loading;
    // A confirmation for a row that no longer offers Delete is dropped.
    if (confirmDelete && !s.models.some(function (m) {
      return m.id === confirmDelete.id && m.downloaded && engine.loaded_model_id !== m.id;
    })) {
      confirmDelete = null;
    }
    var key = JSON.stringify([engine.loaded_model_id, engine.loading, dl.active, dl.model_id,
      s.models.map(function (m) { return [m.id, m.downloaded, m.recommended]; }),
      confirmDelete && confirmDelete.id]);
    if (key === lastModelsRenderKey) return;
    lastModelsRenderKey = key;
    var refocus = focusedKey($("models-tbody"));

    var rows = s.models.map(function (m) {
      var tr = el("tr", m.recommended ? "rec" : "");

      var first = el("td");
      var name = el("div");
      name.appendChild(el("span", "m-title", m.title));
      if (m.recommended) name.appendChild(el("span", "badge-rec", "RECOMMENDED"));
      first.appendChild(name);
      first.appendChild(el("div", "m-sub", m.quant));
      first.appendChild(el("div", "m-sub", m.target_note));
      tr.appendChild(first);

      var size = fmtBytes(m.size_bytes);
      if (m.auxiliary_filename) size += " + " + fmtBytes(m.auxiliary_size_bytes) + " Vellum";
      tr.appendChild(el("td", "m-sub", size));

      var bench = el("td", "m-sub");
      bench.appendChild(document.createTextNode("PPL " + m.ppl + " · GSM8K " + m.gsm8k));
      bench.appendChild(document.createElement("br"));
      bench.appendChild(document.createTextNode("Agent " + m.agent_pass + " · JBB " + m.jbb_refusal));
      tr.appendChild(bench);

      var act = el("td", "act");
      if (loaded && engine.loaded_model_id === m.id) {
        act.appendChild(button("btn-outline", "Unload", loading, unloadModel, "Unload " + m.filename,
                               "main:" + m.id));
      } else if (m.downloaded) {
        var group = el("div", "row-actions");
        group.appendChild(button("btn-solid", loading ? "Loading..." : "Load", loading,
                                 function () { loadModel(m.id); }, "Load " + m.filename, "main:" + m.id));
        var del = button("btn-mini", "Delete", loading || !!dl.active, function (event) {
          askDelete(m, event.currentTarget);
        }, "Delete " + m.filename, "delete:" + m.id);
        group.appendChild(del);
        act.appendChild(group);
        if (confirmDelete && confirmDelete.id === m.id) {
          act.appendChild(deleteConfirmation(m, loading || !!dl.active));
        }
      } else {
        act.appendChild(button("btn-outline", "Download", !!dl.active || loading,
                               function () { downloadModel(m.id); }, "Download " + m.filename,
                               "main:" + m.id));
      }
      tr.appendChild(act);
      return tr;
    });
    $("models-tbody").replaceChildren.apply($("models-tbody"), rows);
    restoreFocus($("models-tbody"), refocus);
  }

  // The focus that a table's rebuild could not place yet (its button was
  // disabled), by table id; it is placed at a later rebuild unless the focus
  // went elsewhere meanwhile.
  var pendingFocus = {};

  // The data-key of the focused button inside `container`, if any, so that a
  // rebuilt table can give the focus back to its new twin.
  function focusedKey(container) {
    var focused = document.activeElement;
    if (focused && container.contains(focused) && focused.dataset && focused.dataset.key) {
      return focused.dataset.key;
    }
    var idle = !focused || focused === document.body;
    return idle ? pendingFocus[container.id] || null : null;
  }

  function restoreFocus(container, key) {
    delete pendingFocus[container.id];
    if (!key) return;
    var twin = container.querySelector('[data-key="' + key.replace(/["\\]/g, "\\$&") + '"]');
    if (twin) twin.focus();
    if (!twin || document.activeElement !== twin) pendingFocus[container.id] = key;
  }

  function modelLoaded(engine) {
    return engine.loaded_model_id !== null && engine.loaded_model_id !== undefined;
  }

  function redrawCatalog() {
    if (currentState) renderCatalog(currentState, modelLoaded(currentState.engine));
  }

  // The first click on a row's Delete only asks, in the row; the
  // confirmation's Cancel takes the place of the Delete button that was
  // clicked, so a second click at the same point removes nothing.
  function askDelete(model, deleteButton) {
    var cell = deleteButton.closest("td");
    var cellBox = cell.getBoundingClientRect();
    var box = deleteButton.getBoundingClientRect();
    var rowLeft = cell.closest("tr").getBoundingClientRect().left;
    // The confirmation's frame is 1 px wide: its Cancel then covers the Delete exactly.
    confirmDelete = { id: model.id, right: cellBox.right - box.right - 1, top: box.top - cellBox.top - 1,
                      width: box.right - rowLeft - 8 };
    redrawCatalog();
    restoreFocus($("models-tbody"), "cancel-delete:" + model.id);
  }

  function deleteConfirmation(m, blocked) {
    var box = el("div", "confirm-box");
    box.setAttribute("role", "group");
    box.setAttribute("aria-label", "Confirm deleting " + m.filename);
    box.style.right = confirmDelete.right + "px";
    box.style.top = confirmDelete.top + "px";
    box.style.maxWidth = Math.max(240, confirmDelete.width) + "px";
    box.appendChild(el("span", "confirm-text", "Delete " + m.filename + "? This frees " + fmtBytes(m.size_bytes) + "."));
    var yes = button("btn-mini danger", "Delete", blocked, function () {
      confirmDelete = null;
      redrawCatalog();
      restoreFocus($("models-tbody"), "delete:" + m.id);
      deleteModel(m.id);
    }, "Yes, delete " + m.filename, "confirm-delete:" + m.id);
    var no = button("btn-mini", "Cancel", false, function () {
      confirmDelete = null;
      redrawCatalog();
      restoreFocus($("models-tbody"), "delete:" + m.id);
    }, "Cancel deleting " + m.filename, "cancel-delete:" + m.id);
    box.appendChild(yes);
    box.appendChild(no);
    box.addEventListener("keydown", function (e) {
      if (e.key === "Escape") no.click();
    });
    return box;
  }

  function renderCustom(s) {
    var engine = s.engine;
    var list = s.custom_models;
    var section = $("custom-models-section");
    if (!list || list.length === 0) {
      setShown(section, false);
      return;
    }
    setShown(section, true);
    var key = JSON.stringify([engine.loaded_model_id, engine.loading, list]);
    if (key === lastCustomRenderKey) return;
    lastCustomRenderKey = key;
    var refocus = focusedKey($("custom-models-tbody"));
    var loading = !!engine.loading;

    var rows = list.map(function (f) {
      var tr = el("tr");
      tr.appendChild(el("td", "m-title", f.filename));
      tr.appendChild(el("td", "m-sub", fmtBytes(f.size_bytes)));
      var act = el("td", "act");
      if (engine.loaded_model_id === "local:" + f.filename) {
        act.appendChild(button("btn-outline", "Unload", false, unloadModel, "Unload " + f.filename,
                               "main:" + f.filename));
      } else {
        var load = button("btn-solid", loading ? "Loading..." : "Load", loading, function (event) {
          loadLocalModel(event.currentTarget.dataset.filename);
        });
        load.dataset.filename = f.filename;
        load.setAttribute("aria-label", "Load " + f.filename);
        load.dataset.key = "main:" + f.filename;
        act.appendChild(load);
      }
      tr.appendChild(act);
      return tr;
    });
    $("custom-models-tbody").replaceChildren.apply($("custom-models-tbody"), rows);
    restoreFocus($("custom-models-tbody"), refocus);
  }

  function renderAgent(a) {
    setText($("agent-status-tag"), a.status);
    if ($("agent-status-tag").title !== a.status) $("agent-status-tag").title = a.status;
    setShown($("btn-stop-agent"), !!a.running);
    $("btn-start-agent").disabled = !!a.running;
    setText($("agent-ws-path"), a.workspace_dir);

    // A failed run says why: its error, else its summary, else its last step's output.
    var reason = "";
    if (a.status === "Failed") {
      var last = a.logs.length ? a.logs[a.logs.length - 1] : null;
      reason = a.error || a.summary || (last ? last.result_preview : "") || "";
    }
    setText($("agent-fail-reason"), reason);
    setShown($("agent-fail-reason"), reason !== "");

    drawList("agent-plan", JSON.stringify(a.plan), function () {
      return a.plan.length === 0 ? [el("li", "plan-item", "No plan yet.")]
        : a.plan.map(function (p) { return el("li", "plan-item", "[" + p.status + "] " + p.title); });
    });

    drawList("agent-files", JSON.stringify(a.files), function () {
      return a.files.length === 0 ? [el("li", "file-item", "Empty sandbox.")]
        : a.files.map(function (f) { return el("li", "file-item", f); });
    });

    drawList("agent-logs", JSON.stringify(a.logs), function () {
      return a.logs.length === 0 ? [el("li", "log-entry", "No steps recorded yet.")]
      : a.logs.map(function (entry) {
        var li = el("li", entry.ok === false ? "log-entry err" : "log-entry");
        var head = el("div");
        head.appendChild(el("b", "", "Step " + entry.step + " · " + entry.tool_name));
        if (typeof entry.tps === "number" && entry.tps !== 0) {
          head.appendChild(document.createTextNode(" (" + entry.tps + " tok/s)"));
        }
        li.appendChild(head);
        li.appendChild(el("div", "", "args: " + entry.args_preview));
        li.appendChild(el("div", "", "out: " + entry.result_preview));
        return li;
      });
    });
  }

  // ---- actions ----

  var downloadModel = action(async function (id) {
    dismissedErrorKey = "";
    hideBanner();
    var reply = await post("/api/models/download", { model_id: id });
    if (!reply.ok) showBanner("Download Failed", await replyError(reply));
    await refreshState();
  });

  var deleteModel = action(async function (id) {
    var reply = await post("/api/models/delete", { model_id: id });
    if (!reply.ok) showBanner("Delete Failed", await replyError(reply));
    await refreshState();
  });

  function lastLogTail() {
    return currentState && currentState.engine ? currentState.engine.last_log_tail : "";
  }

  var loadModel = action(async function (id) {
    dismissedErrorKey = "";
    hideBanner();
    setText($("tel-model"), "Loading...");
    setText($("engine-status-line"), TEXTS.starting_server_cold || "");
    var reply = await post("/api/models/load", { model_id: id });
    if (!reply.ok) {
      showBanner("Model Load Failed", await replyError(reply), lastLogTail());
    } else {
      showBanner("Model Loaded", "Active model: " + id, "", "ok");
    }
    await refreshState();
  });

  var loadLocalModel = action(async function (filename) {
    dismissedErrorKey = "";
    hideBanner();
    setText($("tel-model"), "Loading...");
    var reply = await post("/api/models/load-local", { filename: filename });
    if (!reply.ok) {
      showBanner("Model Load Failed", await replyError(reply), lastLogTail());
    } else {
      showBanner("Model Loaded", "Active local model: " + filename, "", "ok");
    }
    await refreshState();
  });

  var unloadModel = action(async function () {
    await post("/api/models/unload");
    await refreshState();
  });

  function installEngine(variant) {
    return action(async function () {
      dismissedErrorKey = "";
      hideBanner();
      await post("/api/engine/install", { variant: variant });
      await refreshState();
    });
  }

  var cancelDownload = action(async function () {
    await post("/api/models/download/cancel");
    await refreshState();
  });

  var openModelsDir = action(async function () {
    await post("/api/system/open-models-dir");
  });

  // A box read as a whole decimal number: its whole-number part with its
  // sign, or NaN when it is empty or not a number.
  function readWhole(id) {
    var v = $(id).value;
    if (v === "") return NaN;
    var n = Number(v);
    return isFinite(n) ? Math.trunc(n) : NaN;
  }

  function readDecimal(id) {
    var v = $(id).value;
    if (v === "") return NaN;
    var n = Number(v);
    return isFinite(n) ? n : NaN;
  }

  var startAgent = action(async function () {
    var goal = $("agent-goal").value.trim();
    var steps = $("agent-steps").value === "" ? 12 : readWhole("agent-steps");
    var reply = await post("/api/agent/start", { goal: goal, max_steps: isNaN(steps) ? null : steps });
    if (!reply.ok) showBanner("Agent Start Failed", await replyError(reply));
    await refreshState();
  });

  var stopAgent = action(async function () {
    await post("/api/agent/stop");
    await refreshState();
  });

  // ---- workers ----

  var NO_RPC_SERVER = "This engine build has no rpc-server";
  // A switch-on whose host is beyond loopback waits here for the second
  // confirmation: {host, port}.
  var pendingShare = null;
  var shareBusy = false;
  // The reason the last switch was refused, shown until the next one.
  var shareRefusal = "";

  function isLoopbackHost(host) {
    var h = host.toLowerCase();
    return h === "localhost" || h === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
  }

  function shareWarning(host, port) {
    return "Anyone who can reach " + host + ":" + port +
      " can use this machine's memory and processors; share only on a network you trust.";
  }

  function fmtClock(ms) {
    var d = new Date(ms);
    function two(n) { return (n < 10 ? "0" : "") + n; }
    return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }

  function workerList() {
    return currentState && currentState.workers ? currentState.workers.list.map(function (w) { return w.address; }) : [];
  }

  function renderWorkers(w) {
    drawList("workers-list", JSON.stringify(w.list), function () {
      if (w.list.length === 0) return [el("li", "worker-empty", "No workers: models load on this machine alone.")];
      return w.list.map(function (entry) {
        var li = el("li", "worker-item");
        var state = entry.reachable === true ? "up" : entry.reachable === false ? "down" : "";
        var dot = el("span", "w-dot" + (state ? " " + state : ""));
        dot.title = state === "up" ? "Reachable" : state === "down" ? "Not reachable" : "Not checked yet";
        li.appendChild(dot);
        li.appendChild(el("span", "w-addr", entry.address));
        li.appendChild(el("span", "w-when", entry.checked_at === null ? "not checked yet"
          : (entry.reachable ? "reachable · " : "unreachable · ") + fmtClock(entry.checked_at)));
        li.appendChild(button("btn-mini", "Remove", false, function () { removeWorker(entry.address); }));
        return li;
      });
    });

    var share = w.share;
    var box = $("share-enabled");
    box.disabled = shareBusy || (!share.available && !share.running);
    if (!shareBusy) box.checked = share.enabled;
    var focused = document.activeElement;
    if (focused !== $("share-host") && focused !== $("share-port") && !pendingShare) {
      if ($("share-host").value !== share.host) $("share-host").value = share.host;
      if ($("share-port").value !== String(share.port)) $("share-port").value = String(share.port);
    }
    drawShareWarning();

    var line;
    var failed = false;
    if (shareBusy) {
      line = "Starting rpc-server...";
    } else if (share.running) {
      line = "Sharing: rpc-server listens on " + share.host + ":" + share.port;
    } else if (share.enabled) {
      line = "Starting rpc-server...";
    } else if (!share.available) {
      line = NO_RPC_SERVER;
    } else if (shareRefusal || share.error) {
      line = shareRefusal || share.error;
      failed = true;
    } else {
      line = "Not shared";
    }
    setText($("share-status"), line);
    $("share-status").classList.toggle("err", failed);
  }

  // The warning stands beside the switch whenever the address is beyond
  // loopback; the confirmation button only while a switch-on waits for it.
  function drawShareWarning() {
    var host = $("share-host").value.trim();
    var port = $("share-port").value.trim();
    var shown = host !== "" && !isLoopbackHost(host);
    setShown($("share-warning"), shown);
    if (shown) setText($("share-warning-text"), shareWarning(host, port));
    setShown($("btn-share-confirm"), shown && !!pendingShare);
  }

  function showWorkersMessage(text) {
    var msg = $("workers-msg");
    setText(msg, text);
    msg.classList.toggle("err", text !== "");
  }

  async function sendWorkers(list) {
    var reply = await post("/api/workers", { workers: list });
    if (reply.status !== 200) {
      showWorkersMessage(await replyText(reply));
      return false;
    }
    showWorkersMessage("");
    await refreshState();
    return true;
  }

  var addWorker = action(async function () {
    var entry = $("worker-new").value.trim();
    if (!entry) return;
    if (await sendWorkers(workerList().concat([entry]))) $("worker-new").value = "";
  });

  var removeWorker = action(async function (address) {
    await sendWorkers(workerList().filter(function (a) { return a !== address; }));
  });

  async function sendShare(body) {
    shareBusy = true;
    shareRefusal = "";
    if (currentState && currentState.workers) renderWorkers(currentState.workers);
    try {
      var reply = await post("/api/workers/share", body);
      if (reply.status !== 200) shareRefusal = await replyText(reply);
    } finally {
      shareBusy = false;
      await refreshState();
    }
  }

  var toggleShare = action(async function () {
    var box = $("share-enabled");
    if (!box.checked) {
      pendingShare = null;
      await sendShare({ enabled: false });
      return;
    }
    var host = $("share-host").value.trim();
    var port = Number($("share-port").value);
    if (!isLoopbackHost(host)) {
      // The first click only asks: the switch stays off until confirmed.
      box.checked = false;
      pendingShare = { host: host, port: port };
      drawShareWarning();
      return;
    }
    pendingShare = null;
    await sendShare({ enabled: true, host: host, port: port, confirmed: false });
  });

  var confirmShare = action(async function () {
    var p = pendingShare;
    pendingShare = null;
    drawShareWarning();
    if (!p) return;
    $("share-enabled").checked = true;
    await sendShare({ enabled: true, host: p.host, port: p.port, confirmed: true });
  });

  var saveSettings = action(async function () {
    var body = {
      context_length: readWhole("cfg-ctx") || 4096,
      threads: readWhole("cfg-threads") || 8,
      gpu_layers: isNaN(readWhole("cfg-ngl")) ? 99 : readWhole("cfg-ngl"),
      max_tokens: readWhole("cfg-max-tok") || 768,
      temperature: readDecimal("cfg-temp") || 0.6,
      top_p: readDecimal("cfg-top-p") || 0.9,
      enable_thinking: $("cfg-thinking").checked,
      system_prompt: $("cfg-sys").value
    };
    var msg = $("settings-save-msg");
    var reply = await post("/api/settings", body);
    if (reply.status === 200) {
      var dataDir = currentState && typeof currentState.data_dir === "string" ? currentState.data_dir : "";
      setText(msg, String(TEXTS.settings_saved || "").split("{data_dir}").join(dataDir));
      msg.classList.remove("err");
    } else {
      // The form keeps what was typed: the focus is still in the panel, so
      // the poll below leaves the boxes alone.
      setText(msg, await replyText(reply));
      msg.classList.add("err");
    }
    await refreshState();
  });

  // ---- formatted answers ----

  // The Markdown reader (raw HTML off, no images), the sanitizer every
  // drawn answer passes through, and the highlighter of fenced code. Without
  // the libraries (a page that failed to load them) answers show as text.
  var libs = window.QuillonLibs || null;
  var HIGHLIGHT_CACHE_MAX = 256;
  var highlightCache = new Map();

  // Highlighted markup for a fenced block whose language highlight.js
  // knows, or "" (markdown-it then escapes the code itself). A streamed
  // answer is drawn again and again with the same finished blocks, so the
  // results are kept.
  function highlightCode(code, info) {
    var name = String(info || "").trim().split(/\s+/)[0].toLowerCase();
    if (!name || !libs.hljs.getLanguage(name)) return "";
    var key = name + "\u0000" + code;
    var hit = highlightCache.get(key);
    if (hit !== undefined) return hit;
    var html = "";
    try {
      html = libs.hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
    } catch (ignored) { /* drawn plain */ }
    if (highlightCache.size >= HIGHLIGHT_CACHE_MAX) highlightCache.clear();
    highlightCache.set(key, html);
    return html;
  }

  var markdown = libs ? libs.MarkdownIt({ html: false, linkify: true, highlight: highlightCode }).disable(["image"]) : null;

  // Only what the reader writes for the supported elements survives.
  var PURIFY = {
    ALLOWED_TAGS: ["p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "em", "strong", "s", "del", "code",
                   "pre", "blockquote", "ul", "ol", "li", "table", "thead", "tbody", "tr", "th", "td", "a", "span"],
    ALLOWED_ATTR: ["href", "title", "class", "start", "style"],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
    RETURN_DOM_FRAGMENT: true
  };
  if (libs) {
    // A table cell's alignment is the only style kept.
    libs.DOMPurify.addHook("uponSanitizeAttribute", function (node, data) {
      if (data.attrName === "style" && !/^text-align:(left|right|center)$/.test(data.attrValue)) data.keepAttr = false;
    });
  }

  async function copyText(text, btn) {
    try {
      await navigator.clipboard.writeText(text);
    } catch (ignored) {
      // Where the clipboard interface is refused, the older copy command.
      var area = el("textarea");
      area.value = text;
      area.setAttribute("readonly", "");
      area.style.position = "fixed";
      area.style.opacity = "0";
      document.body.appendChild(area);
      area.select();
      try { document.execCommand("copy"); } catch (alsoIgnored) { /* nothing to copy with */ }
      area.remove();
    }
    if (btn) {
      btn.textContent = "Copied";
      setTimeout(function () { btn.textContent = "Copy"; }, 1500);
    }
  }

  function copyButton(className, getText) {
    var b = el("button", "btn-mini " + className, "Copy");
    b.type = "button";
    b.addEventListener("click", function () { copyText(getText(), b); });
    return b;
  }

  // A fenced block gets a head with its language and a Copy button.
  function frameCodeBlock(code) {
    var pre = code.parentNode;
    var box = el("div", "code-block");
    var head = el("div", "code-head");
    var lang = /(?:^|\s)language-(\S+)/.exec(code.className);
    head.appendChild(el("span", "code-lang", lang ? lang[1] : "text"));
    // The code as written, without the line end that closes the block.
    head.appendChild(copyButton("code-copy", function () { return code.textContent.replace(/\n$/, ""); }));
    pre.replaceWith(box);
    box.appendChild(head);
    box.appendChild(pre);
  }

  // One piece of Markdown as sanitized nodes, its code blocks framed.
  function markdownNodes(text) {
    var fragment = libs.DOMPurify.sanitize(markdown.render(text).trim(), PURIFY);
    fragment.querySelectorAll("pre > code").forEach(frameCodeBlock);
    return Array.from(fragment.childNodes);
  }

  // The top-level blocks of `text` (paragraphs, headings, lists, quotes,
  // tables, fences...), each as {src, start}: its source lines and the line
  // it starts on.
  function topLevelBlocks(text) {
    var lines = text.split("\n");
    var out = [];
    markdown.parse(text, {}).forEach(function (t) {
      if (t.level !== 0 || t.nesting === -1 || !t.map) return;
      out.push({ src: lines.slice(t.map[0], t.map[1]).join("\n"), start: t.map[0] });
    });
    return out;
  }

  // A link reference definition ("[x]: url") can change blocks anywhere.
  var REFERENCE_LINE = /^ {0,3}\[[^\]]+\]:/m;
  var bodyBlocks = new WeakMap();

  // Draws `text` into an answer's body block by block. While an answer
  // streams it only grows, and every block but the last stays as it was
  // (the block structure of Markdown is settled once a later block begins),
  // so only the text from the last block on is read again and only the
  // blocks that changed are drawn anew.
  function updateFormattedBody(body, text) {
    if (REFERENCE_LINE.test(text)) {
      body.replaceChildren.apply(body, markdownNodes(text));
      bodyBlocks.delete(body);
      return;
    }
    var last = bodyBlocks.get(body) || { text: "", blocks: [] };
    var keep = 0;
    var fromLine = 0;
    if (last.blocks.length > 0 && text.startsWith(last.text)) {
      keep = last.blocks.length - 1;
      fromLine = last.blocks[keep].start;
    }
    var tail = fromLine === 0 ? text : text.split("\n").slice(fromLine).join("\n");
    var found = topLevelBlocks(tail).map(function (b) { return { src: b.src, start: b.start + fromLine, nodes: null }; });
    var next = last.blocks.slice(0, keep);
    var old = last.blocks.slice(keep);
    var same = 0;
    while (same < found.length && same < old.length && old[same].src === found[same].src) {
      next.push(old[same]);
      same++;
    }
    old.slice(same).forEach(function (b) { b.nodes.forEach(function (n) { n.remove(); }); });
    found.slice(same).forEach(function (b) {
      b.nodes = markdownNodes(b.src);
      b.nodes.forEach(function (n) { body.appendChild(n); });
      next.push(b);
    });
    bodyBlocks.set(body, { text: text, blocks: next });
  }

  // ---- conversations ----

  var ID_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  var TITLE_CHARS = 60;

  // A time-ordered id: milliseconds since 1970 in 10 characters, then 16
  // random ones (Crockford base-32).
  function newChatId() {
    var chars = [];
    var t = Date.now();
    for (var i = 0; i < 10; i++) {
      chars.unshift(ID_ALPHABET[t % 32]);
      t = Math.floor(t / 32);
    }
    var random = new Uint8Array(16);
    crypto.getRandomValues(random);
    random.forEach(function (b) { chars.push(ID_ALPHABET[b & 31]); });
    return chars.join("");
  }

  function newConversation() { return { id: newChatId(), title: "", custom: false, messages: [] }; }

  // The first user message's first 60 characters.
  function derivedTitle(messages) {
    var first = messages.find(function (m) { return m.role === "user"; });
    return first ? Array.from(first.content).slice(0, TITLE_CHARS).join("") : "";
  }

  var current = newConversation();
  chatHistory = current.messages;
  var streamingChats = new Map();  // id -> conversation whose answer is streaming
  var chatList = [];
  var chatFilter = "";
  var chatListSeq = 0;
  var editingChatId = "";
  var confirmingChatId = "";
  var chatTouched = false;  // the user has sent, cleared or opened something

  function showConversation(conv) {
    current = conv;
    chatHistory = conv.messages;
    renderChat();
    renderChatList();
  }

  function startNewChat() {
    chatTouched = true;
    showConversation(newConversation());
  }

  async function saveConversation(conv) {
    if (conv.messages.length === 0) return;
    if (!conv.custom) conv.title = derivedTitle(conv.messages);
    var body = {
      title: conv.title,
      messages: conv.messages.map(function (m) {
        return { role: m.role, content: m.content, thought: m.thought || "",
                 tps: typeof m.tps === "number" ? m.tps : null };
      })
    };
    try {
      var reply = await api("/api/chats/" + conv.id, { method: "PUT", body: JSON.stringify(body) });
      if (!reply.ok) {
        var why = await replyError(reply);
        if (why === "HTTP 413") why = "The conversation is too large to save (at most 4 MiB).";
        showBanner("Conversation Not Saved", why);
      }
    } catch (error) {
      showBanner("Conversation Not Saved", failureText(error));
    }
    await refreshChatList();
  }

  async function refreshChatList() {
    var seq = ++chatListSeq;
    try {
      var reply = await api("/api/chats" + (chatFilter ? "?q=" + encodeURIComponent(chatFilter) : ""));
      if (!reply.ok) return;
      var data = await reply.json();
      // An answer to an older filter that arrives late is not drawn.
      if (seq !== chatListSeq) return;
      chatList = Array.isArray(data.chats) ? data.chats : [];
      renderChatList();
    } catch (ignored) { /* the next change draws the list again */ }
  }

  function chatItem(c) {
    var li = el("li", "chat-item" + (c.id === current.id ? " active" : ""));
    li.dataset.id = c.id;
    var label = c.title || "Untitled";
    if (c.id === editingChatId) {
      var input = el("input", "chat-rename-input");
      input.type = "text";
      input.value = c.title;
      input.setAttribute("aria-label", "New title");
      var save = button("btn-mini chat-rename-save", "Save", false, function () { renameChat(c.id, input.value); });
      var cancel = button("btn-mini chat-rename-cancel", "Cancel", false, function () {
        editingChatId = "";
        renderChatList();
      });
      input.addEventListener("keydown", function (e) {
        if (e.key === "Enter") { e.preventDefault(); save.click(); }
        if (e.key === "Escape") { e.preventDefault(); cancel.click(); }
      });
      li.appendChild(input);
      var row = el("div", "chat-item-actions");
      row.appendChild(save);
      row.appendChild(cancel);
      li.appendChild(row);
      setTimeout(function () { input.focus(); input.select(); }, 0);
      return li;
    }
    var open = button("chat-open", label, false, function () { openConversation(c.id); });
    open.title = label;
    li.appendChild(open);
    var actions = el("div", "chat-item-actions");
    if (c.id === confirmingChatId) {
      actions.appendChild(el("span", "chat-confirm-text", "Delete this conversation?"));
      actions.appendChild(button("btn-mini chat-delete-confirm", "Delete", false, function () { deleteChat(c.id); }));
      actions.appendChild(button("btn-mini chat-delete-cancel", "Cancel", false, function () {
        confirmingChatId = "";
        renderChatList();
      }));
    } else {
      actions.appendChild(button("btn-mini chat-rename", "Rename", false, function () {
        editingChatId = c.id;
        confirmingChatId = "";
        renderChatList();
      }));
      actions.appendChild(button("btn-mini chat-delete", "Delete", false, function () {
        confirmingChatId = c.id;
        editingChatId = "";
        renderChatList();
      }));
    }
    li.appendChild(actions);
    return li;
  }

  function renderChatList() {
    var list = $("chat-list");
    if (chatList.length === 0) {
      list.replaceChildren(el("li", "chat-list-empty", chatFilter ? "No matching conversations." : "No saved conversations."));
      return;
    }
    list.replaceChildren.apply(list, chatList.map(chatItem));
  }

  function fromSaved(data) {
    var messages = (data.messages || []).map(function (m) {
      var msg = { role: m.role === "user" ? "user" : "assistant", content: String(m.content) };
      if (msg.role === "assistant") {
        msg.thought = typeof m.thought === "string" ? m.thought : "";
        msg.streaming = false;
        msg.tps = typeof m.tps === "number" ? m.tps : null;
      }
      return msg;
    });
    var title = String(data.title);
    return { id: data.id, title: title, custom: title !== derivedTitle(messages), messages: messages };
  }

  var openConversation = action(async function (id) {
    chatTouched = true;
    if (id === current.id) return;
    // One whose answer still streams is shown as it streams.
    if (streamingChats.has(id)) {
      showConversation(streamingChats.get(id));
      return;
    }
    var reply = await api("/api/chats/" + id);
    if (!reply.ok) {
      showBanner("Conversation Not Opened", await replyError(reply));
      await refreshChatList();
      return;
    }
    showConversation(fromSaved(await reply.json()));
  });

  var renameChat = action(async function (id, title) {
    var reply = await post("/api/chats/" + id + "/rename", { title: title });
    if (!reply.ok) {
      showBanner("Rename Failed", await replyError(reply));
      return;
    }
    var saved = (await reply.json()).chat;
    editingChatId = "";
    [current, streamingChats.get(id)].forEach(function (conv) {
      if (conv && conv.id === id) {
        conv.title = saved.title;
        conv.custom = true;
      }
    });
    await refreshChatList();
  });

  var deleteChat = action(async function (id) {
    var reply = await api("/api/chats/" + id, { method: "DELETE" });
    confirmingChatId = "";
    if (!reply.ok && reply.status !== 404) {
      showBanner("Delete Failed", await replyError(reply));
    } else if (id === current.id) {
      startNewChat();
    }
    await refreshChatList();
  });

  var filterTimer = null;
  function onFilterInput() {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(function () {
      chatFilter = $("chat-filter").value.trim();
      refreshChatList();
    }, 150);
  }

  // ---- chat ----

  // Each message keeps its card: a redraw changes only what changed in it,
  // so while an answer streams only its growing end is drawn anew.
  var cardCache = new WeakMap();

  function messageCard(m) {
    var role = m.role === "user" ? "user" : "assistant";
    var key = [m.content, m.thought || "", !!m.streaming, m.tps === undefined ? null : m.tps].join("\u0000");
    var cached = cardCache.get(m);
    if (cached && cached.key === key) return cached.card;
    var card = cached ? cached.card : null;
    var label = role.toUpperCase();
    if (!card) {
      card = el("div", "msg-card " + role);
      var head = el("div", "msg-head");
      head.appendChild(el("span", "", label));
      head.appendChild(el("span", "", label));
      card.appendChild(head);
    }
    var hasSpeed = typeof m.tps === "number" && m.tps !== 0;
    setText(card.firstChild.lastChild, hasSpeed ? m.tps + " tok/s" : label);

    var thought = card.querySelector(":scope > .msg-thought");
    if (m.thought) {
      if (!thought) {
        thought = el("div", "msg-thought");
        card.insertBefore(thought, card.firstChild.nextSibling);
      }
      if (thought.textContent !== m.thought) thought.textContent = m.thought;
    } else if (thought) {
      thought.remove();
    }

    var formatted = role === "assistant" && !!m.content && !!markdown;
    var body = card.querySelector(":scope > .msg-body");
    if (body && body.classList.contains("md") !== formatted) {
      body.remove();
      body = null;
    }
    if (!body) {
      body = el("div", formatted ? "msg-body md" : "msg-body");
      card.insertBefore(body, card.querySelector(":scope > .msg-actions"));
    }
    if (formatted) {
      updateFormattedBody(body, m.content);
    } else {
      setText(body, m.content ? m.content : (m.streaming ? "..." : ""));
    }

    var actions = card.querySelector(":scope > .msg-actions");
    var copyable = role === "assistant" && !!m.content && !m.streaming;
    if (copyable && !actions) {
      actions = el("div", "msg-actions");
      actions.appendChild(copyButton("msg-copy", function () { return m.content; }));
      card.appendChild(actions);
    } else if (!copyable && actions) {
      actions.remove();
    }
    cardCache.set(m, { key: key, card: card });
    return card;
  }

  function renderChat() {
    var started = performance.now();
    chatDrawPending = false;
    var feed = $("chat-feed");
    if (chatHistory.length === 0) {
      var note = el("div", "empty-note");
      note.appendChild(el("div", "empty-h", "Local session ready."));
      var p = el("p", "empty-p", "Load a model under ");
      var link = el("button", "link-btn", "03 Models & Engine");
      link.type = "button";
      link.addEventListener("click", function () { switchTab("models"); });
      p.appendChild(link);
      p.appendChild(document.createTextNode(", then prompt directly from disk."));
      note.appendChild(p);
      feed.replaceChildren(note);
      return;
    }
    var cards = chatHistory.map(messageCard);
    if (feed.children.length === cards.length) {
      // Same number of cards: only the ones that changed are put in.
      cards.forEach(function (card, i) {
        if (feed.children[i] !== card) feed.replaceChild(card, feed.children[i]);
      });
    } else {
      feed.replaceChildren.apply(feed, cards);
    }
    feed.scrollTop = feed.scrollHeight;
    performance.measure("chat-draw", { start: started });
  }

  // While an answer streams, it is drawn at most once per animation frame.
  var chatDrawPending = false;
  function scheduleChatDraw() {
    if (chatDrawPending) return;
    chatDrawPending = true;
    requestAnimationFrame(function () { if (chatDrawPending) renderChat(); });
  }
  function drawChatNow(conv) {
    chatDrawPending = false;
    if (conv === current) renderChat();
  }

  // One finished line of the event stream.
  function takeStreamLine(conv, msg, line) {
    if (line.slice(0, 5) !== "data:") return;
    var payload = line.slice(5).trim();
    if (!payload) return;
    var event = JSON.parse(payload);
    if (event.error !== undefined && event.error !== null) {
      msg.content = "Error: " + event.error;
      msg.streaming = false;
    } else {
      msg.thought = typeof event.thought === "string" ? event.thought : "";
      msg.content = typeof event.content === "string" ? event.content : "";
      if (event.done === true) {
        msg.streaming = false;
        msg.tps = event.tok_s;
      }
    }
    if (conv === current) scheduleChatDraw();
  }

  async function sendChat(event) {
    event.preventDefault();
    var input = $("chat-input");
    var text = input.value.trim();
    if (!text) return;
    input.value = "";
    chatTouched = true;
    var conv = current;
    var msg = { role: "assistant", content: "", thought: "", streaming: true, tps: null };
    conv.messages.push({ role: "user", content: text });
    var turns = conv.messages.map(function (m) { return { role: m.role, content: m.content }; });
    conv.messages.push(msg);
    streamingChats.set(conv.id, conv);
    renderChat();
    $("btn-send-chat").disabled = true;
    setShown($("btn-stop-chat"), true);

    var reader = null;
    try {
      var reply = await api("/api/chat/stream", { method: "POST", body: JSON.stringify({ history: turns }) });
      if (!reply.ok || !reply.body) {
        msg.content = "HTTP " + reply.status + CHAT_HTTP_HINT;
        msg.streaming = false;
      } else {
        reader = reply.body.getReader();
        var decoder = new TextDecoder("utf-8");
        var buffer = "";
        for (;;) {
          var chunk = await reader.read();
          if (chunk.done) break;
          buffer += decoder.decode(chunk.value, { stream: true });
          var lines = buffer.split("\n");
          buffer = lines.pop();
          for (var i = 0; i < lines.length; i++) takeStreamLine(conv, msg, lines[i]);
        }
        reader = null;
        // A stream that ended without its last event leaves no message waiting.
        msg.streaming = false;
      }
    } catch (error) {
      msg.content = "Stream error: " + failureText(error);
      msg.streaming = false;
      if (reader) reader.cancel().catch(function () {});
    } finally {
      drawChatNow(conv);
      streamingChats.delete(conv.id);
      $("btn-send-chat").disabled = false;
      setShown($("btn-stop-chat"), false);
    }
    // Saved after every finished, stopped or failed answer.
    await saveConversation(conv);
  }

  // ---- the Local API group ----

  // The status last drawn, the port last asked for, and a refusal of the
  // page's own request (a port outside 1 to 65535) to show until the next one.
  var localApi = { status: null, shown: false, asked: null, note: "" };

  function localApiUrl(port) { return "http://127.0.0.1:" + port + "/v1"; }

  function localApiLine(st) {
    var url = localApiUrl(st.port);
    if (localApi.note) return localApi.note;
    if (st.error) {
      var line = (localApi.asked ? "Port " + localApi.asked + " is not available: " : "") + st.error;
      return st.listening ? line + " (still listening on " + url + ")" : line;
    }
    if (st.listening) return "Listening on " + url;
    return "Off";
  }

  function renderLocalApi(st) {
    if (!st) return;
    localApi.status = st;
    if (document.activeElement !== $("lapi-port")) $("lapi-port").value = String(st.port);
    $("lapi-enabled").checked = st.enabled === true;
    setText($("lapi-url"), localApiUrl(st.port));
    var hasKey = typeof st.key === "string" && st.key !== "";
    setText($("lapi-key"), !hasKey ? "(made when first turned on)"
                                   : localApi.shown ? st.key : "\u2022".repeat(st.key.length));
    setText($("lapi-show-key"), localApi.shown ? "Hide" : "Show");
    ["lapi-show-key", "lapi-copy-key", "lapi-new-key"].forEach(function (id) { $(id).disabled = !hasKey; });
    var status = $("lapi-status");
    setText(status, localApiLine(st));
    status.classList.toggle("lapi-error", Boolean(localApi.note || st.error));
  }

  var configureLocalApi = action(async function () {
    var port = readWhole("lapi-port");
    localApi.asked = isNaN(port) ? null : port;
    var reply = await post("/api/local-api", { enabled: $("lapi-enabled").checked, port: isNaN(port) ? 0 : port });
    localApi.note = reply.ok ? "" : await replyError(reply);
    renderLocalApi(reply.ok ? await reply.json() : localApi.status);
  });

  var newLocalApiKey = action(async function () {
    var reply = await post("/api/local-api/new-key");
    if (reply.ok) renderLocalApi(await reply.json());
  });

  // Copies through the clipboard API, or a selected text box where the page
  // may not use it; the button says "Copied" for a moment.
  function copyText(text, buttonId) {
    var button = $(buttonId);
    function done() {
      setText(button, "Copied");
      setTimeout(function () { setText(button, "Copy"); }, 1500);
    }
    function fallback() {
      var box = document.createElement("textarea");
      box.value = text;
      document.body.appendChild(box);
      box.select();
      try { document.execCommand("copy"); } catch (ignored) { /* nothing more to try */ }
      box.remove();
      done();
    }
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, fallback);
    } else {
      fallback();
    }
  }

  $("lapi-enabled").addEventListener("change", configureLocalApi);
  $("lapi-port").addEventListener("change", configureLocalApi);
  $("lapi-show-key").addEventListener("click", function () {
    localApi.shown = !localApi.shown;
    renderLocalApi(localApi.status);
  });
  $("lapi-copy-key").addEventListener("click", function () {
    if (localApi.status && localApi.status.key) copyText(localApi.status.key, "lapi-copy-key");
  });
  $("lapi-copy-url").addEventListener("click", function () {
    if (localApi.status) copyText(localApiUrl(localApi.status.port), "lapi-copy-url");
  });
  $("lapi-new-key").addEventListener("click", newLocalApiKey);

  // ---- start-up ----

  document.querySelectorAll(".nav-btn").forEach(function (b) {
    b.addEventListener("click", function () { switchTab(b.getAttribute("data-tab")); });
  });
  $("btn-jump-models").addEventListener("click", function () { switchTab("models"); });
  $("gb-dismiss").addEventListener("click", function () {
    if (currentState && currentState.engine && currentState.engine.last_error) {
      dismissedErrorKey = currentState.engine.last_error;
    }
    hideBanner();
  });
  $("btn-unload-model").addEventListener("click", unloadModel);
  $("btn-install-vulkan").addEventListener("click", installEngine("vulkan"));
  $("btn-install-cpu").addEventListener("click", installEngine("cpu"));
  $("btn-cancel-dl").addEventListener("click", cancelDownload);
  $("btn-open-models-dir").addEventListener("click", openModelsDir);
  $("btn-start-agent").addEventListener("click", startAgent);
  $("btn-stop-agent").addEventListener("click", stopAgent);
  $("btn-save-settings").addEventListener("click", saveSettings);
  $("btn-add-worker").addEventListener("click", addWorker);
  $("worker-new").addEventListener("keydown", function (e) {
    if (e.key === "Enter") { e.preventDefault(); addWorker(); }
  });
  $("share-enabled").addEventListener("change", toggleShare);
  $("btn-share-confirm").addEventListener("click", confirmShare);
  ["share-host", "share-port"].forEach(function (id) {
    $(id).addEventListener("input", function () {
      pendingShare = null;
      shareRefusal = "";
      drawShareWarning();
    });
  });
  $("chat-form").addEventListener("submit", sendChat);
  $("chat-input").addEventListener("keydown", function (e) {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      // As with the browser's own implicit submission: not while Send is disabled.
      if (!$("btn-send-chat").disabled) $("chat-form").requestSubmit();
    }
  });
  // Clear starts a new conversation; the old one stays in the list.
  $("btn-clear-chat").addEventListener("click", startNewChat);
  $("btn-new-chat").addEventListener("click", startNewChat);
  $("chat-filter").addEventListener("input", onFilterInput);
  // A link in an answer never navigates the page: the system's browser
  // opens web links, and nothing else is followed.
  function keepLinkInPage(event) {
    var link = event.target.closest ? event.target.closest("a") : null;
    if (!link || !$("chat-feed").contains(link)) return;
    event.preventDefault();
    if (event.type !== "click") return;
    var href = link.getAttribute("href") || "";
    if (/^https?:\/\//i.test(href)) post("/api/open-url", { url: href }).catch(function () {});
  }
  $("chat-feed").addEventListener("click", keepLinkInPage);
  $("chat-feed").addEventListener("auxclick", keepLinkInPage);
  $("btn-stop-chat").addEventListener("click", action(async function () {
    await post("/api/chat/stop");
  }));

  refreshState();
  setInterval(refreshState, POLL_MS);
  // The last conversation opens again, unless the user began another meanwhile.
  refreshChatList().then(function () {
    if (!chatTouched && chatList.length > 0) openConversation(chatList[0].id);
  });
})();
