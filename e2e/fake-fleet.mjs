// Fake Nomad, Consul and Fabio servers on loopback for the page and window tests: each path's
// answer in the servers' own shape with their index headers, anything else 404.
import http from "node:http";

// onRequest sees every request target, as the server got it.
export function fakeFleet(answers, onRequest = () => {}) {
  const server = http.createServer((request, response) => {
    onRequest(request.url);
    const body = answers[new URL(request.url, "http://x").pathname];
    if (body === undefined) return response.writeHead(404).end();
    response.writeHead(200, { "Content-Type": "application/json", "X-Nomad-Index": "7", "X-Consul-Index": "7" });
    response.end(JSON.stringify(body));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

export const origin = (server) => `http://127.0.0.1:${server.address().port}`;
