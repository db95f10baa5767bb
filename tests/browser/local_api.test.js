// The local OpenAI-compatible API, driven by the official client library
// (npm "openai") against the real program with the fake inference server:
// the model list, plain and streamed chats, the guards, a client that goes
// away mid-stream, a request that names a model not yet loaded, a port in
// use, and turning the service off and on again.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const path = require("node:path");
const { after, before, test } = require("node:test");
const { OpenAI, APIError } = require("openai");
const h = require("./harness");

let program;
let token;
let apiPort;
let key;

// A port that is free now: bound on 127.0.0.1 and released at once.
async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function pagePost(route, body) {
  const reply = await fetch("http://127.0.0.1:" + program.port + route, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quillon-Token": token },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(30000),
  });
  return { status: reply.status, body: await reply.json() };
}

function client(apiKey = key, port = apiPort) {
  return new OpenAI({ apiKey, baseURL: "http://127.0.0.1:" + port + "/v1", maxRetries: 0, timeout: 30000 });
}

// What the fake inference server saw of each /v1 request, as it ended.
function upstreamRequests() {
  const file = path.join(program.engineDir, "fake_openai.jsonl");
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

// One raw request to the local API (node's fetch cannot set Host).
function rawRequest(options, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(Object.assign({ host: "127.0.0.1", port: apiPort, timeout: 10000 }, options), (res) => {
      let text = "";
      res.on("data", (d) => { text += d; });
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on("timeout", () => req.destroy(new Error("timed out")));
    req.on("error", reject);
    req.end(body);
  });
}

const messages = [{ role: "user", content: "Say hello" }];

before(async () => {
  program = await h.Program.start({ fake: { openai: { delay_ms: 5 } } });
  token = await program.token();
  h.writeSparse(path.join(program.modelsDir, "a.gguf"), 4096);
  h.writeSparse(path.join(program.modelsDir, "b.gguf"), 4096);
  apiPort = await freePort();
  const on = await pagePost("/api/local-api", { enabled: true, port: apiPort });
  assert.equal(on.status, 200);
  assert.equal(on.body.listening, true, JSON.stringify(on.body));
  assert.equal(on.body.port, apiPort);
  assert.match(on.body.key, /^[A-Za-z0-9]{32}$/);
  key = on.body.key;
  const loaded = await pagePost("/api/models/load-local", { filename: "a.gguf" });
  assert.equal(loaded.status, 200, JSON.stringify(loaded.body));
});

after(async () => {
  if (program) await program.stop();
});

test("the settings file is the owner's alone and the state document shows the service", async () => {
  const file = path.join(program.dataDir, "api.json");
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const saved = JSON.parse(fs.readFileSync(file, "utf8"));
  assert.deepEqual(saved, { enabled: true, port: apiPort, key, allowed_origins: [] });
  const state = await program.state();
  assert.deepEqual(state.local_api, { enabled: true, error: null, key, listening: true, port: apiPort });
});

test("the model list, a plain chat, a streamed chat and a completion through the official client", async () => {
  const openai = client();
  const models = [];
  for await (const model of openai.models.list()) models.push(model.id);
  assert.deepEqual(models, ["local:a.gguf", "local:b.gguf"]);

  const plain = await openai.chat.completions.create({ model: "local:a.gguf", messages });
  assert.equal(plain.choices[0].message.content, "Hello from the fake");

  const stream = await openai.chat.completions.create({ model: "local:a.gguf", messages, stream: true });
  let streamed = "";
  let pieces = 0;
  for await (const chunk of stream) {
    if (chunk.choices[0].delta.content) {
      streamed += chunk.choices[0].delta.content;
      pieces += 1;
    }
  }
  assert.equal(streamed, "Hello from the fake");
  assert.equal(pieces, 4);

  const completion = await openai.completions.create({ model: "local:a.gguf", prompt: "Say" });
  assert.equal(completion.choices[0].text, "Hello from the fake");

  // The key stays here: the inference server gets the body and no key.
  const seen = upstreamRequests();
  assert.ok(seen.length >= 3);
  for (const request of seen) assert.equal(request.authorization, null);
  assert.deepEqual(seen.slice(-3).map((r) => r.path),
                   ["/v1/chat/completions", "/v1/chat/completions", "/v1/completions"]);
});

test("a wrong key, no key, a foreign Host and a foreign preflight are refused", async () => {
  await assert.rejects(client("x".repeat(32)).models.list(), (error) => {
    assert.ok(error instanceof APIError);
    assert.equal(error.status, 401);
    assert.equal(error.code, "invalid_api_key");
    assert.equal(error.type, "invalid_request_error");
    return true;
  });

  const noKey = await rawRequest({ path: "/v1/models" });
  assert.equal(noKey.status, 401);
  assert.equal(JSON.parse(noKey.body).error.code, "invalid_api_key");

  const foreignHost = await rawRequest({
    path: "/v1/models",
    headers: { Host: "attacker.example:" + apiPort, Authorization: "Bearer " + key },
  });
  assert.equal(foreignHost.status, 403);

  const preflight = await rawRequest({
    method: "OPTIONS",
    path: "/v1/chat/completions",
    headers: {
      Origin: "http://attacker.example",
      "Access-Control-Request-Method": "POST",
      "Access-Control-Request-Headers": "authorization,content-type",
    },
  });
  assert.equal(preflight.status, 403);
  assert.equal(preflight.headers["access-control-allow-origin"], undefined);

  // A page of a foreign origin that has the key still gets no CORS header.
  const withOrigin = await rawRequest({
    path: "/v1/models",
    headers: { Origin: "http://attacker.example", Authorization: "Bearer " + key },
  });
  assert.equal(withOrigin.status, 200);
  assert.equal(withOrigin.headers["access-control-allow-origin"], undefined);
});

test("a client that goes away mid-stream ends the upstream request", async () => {
  const pieces = Array.from({ length: 400 }, (_, i) => " p" + i);
  program.writeFake({ openai: { delay_ms: 25, pieces } });
  try {
    const before = upstreamRequests().length;
    const controller = new AbortController();
    const stream = await client().chat.completions.create(
      { model: "local:a.gguf", messages, stream: true }, { signal: controller.signal });
    let received = 0;
    try {
      for await (const chunk of stream) {
        if (chunk.choices[0].delta.content) received += 1;
        if (received === 3) controller.abort();
      }
    } catch (error) {
      // The client library may end the loop quietly or with its abort error.
      assert.equal(error.constructor.name, "APIUserAbortError");
    }
    assert.equal(received, 3);
    // 400 pieces take 10 s: the upstream request must end long before.
    const ended = await h.waitFor("the upstream request to end", () => {
      const seen = upstreamRequests();
      return seen.length > before ? seen[seen.length - 1] : null;
    }, 5000);
    assert.equal(ended.outcome, "client_gone");
  } finally {
    program.writeFake({ openai: { delay_ms: 5 } });
  }
});

test("a request naming a model that is not loaded loads it first; an unknown model is 404", async () => {
  const openai = client();
  const reply = await openai.chat.completions.create({ model: "local:b.gguf", messages });
  assert.equal(reply.choices[0].message.content, "Hello from the fake");
  const state = await program.state();
  assert.equal(state.engine.loaded_model_id, "local:b.gguf");
  const models = [];
  for await (const model of openai.models.list()) models.push(model.id);
  assert.equal(models[0], "local:b.gguf");

  await assert.rejects(openai.chat.completions.create({ model: "no-such-model", messages }), (error) => {
    assert.equal(error.status, 404);
    assert.equal(error.code, "model_not_found");
    return true;
  });
});

test("a port in use is reported and changes nothing; off refuses connections; on again keeps the key", async () => {
  const busy = net.createServer();
  await new Promise((resolve) => busy.listen(0, "127.0.0.1", resolve));
  try {
    const refused = await pagePost("/api/local-api", { enabled: true, port: busy.address().port });
    assert.equal(refused.status, 200);
    assert.deepEqual(refused.body, {
      enabled: true, error: "Address already in use", key, listening: true, port: apiPort,
    });
    const models = [];
    for await (const model of client().models.list()) models.push(model.id);
    assert.ok(models.length > 0);
  } finally {
    await new Promise((resolve) => busy.close(resolve));
  }

  const off = await pagePost("/api/local-api", { enabled: false, port: apiPort });
  assert.deepEqual(off.body, { enabled: false, error: null, key, listening: false, port: apiPort });
  await assert.rejects(client().models.list(), (error) => {
    assert.equal(error.constructor.name, "APIConnectionError");
    return true;
  });

  const on = await pagePost("/api/local-api", { enabled: true, port: apiPort });
  assert.deepEqual(on.body, { enabled: true, error: null, key, listening: true, port: apiPort });
  const reply = await client().chat.completions.create({ model: "local:b.gguf", messages });
  assert.equal(reply.choices[0].message.content, "Hello from the fake");

  const badPort = await pagePost("/api/local-api", { enabled: true, port: 70000 });
  assert.equal(badPort.status, 400);
  assert.equal(badPort.body.ok, false);
});
