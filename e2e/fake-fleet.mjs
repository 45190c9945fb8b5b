// Fake Nomad, Consul and Fabio servers on loopback for the page and window tests: each path's
// answer in the servers' own shape with their index headers, anything else 404.
import http from "node:http";

// A small fleet in the servers' own shapes: one node running one job's allocation, two services
// and one Fabio route.
export const fleetNode = "fb2170a8-257d-3c64-b14d-bc06cc94e34c";
export const fleetAnswers = {
  "/v1/nodes": [{ ID: fleetNode, Name: "nomad-1", Datacenter: "home", Status: "ready", ModifyIndex: 14 }],
  "/v1/jobs": [{ ID: "web", Name: "web", Type: "service", Status: "running", ModifyIndex: 52 }],
  "/v1/allocations": [
    { ID: "ed344e0a-7290-d117-41d3-a64f853ca3c2", Name: "web.web[0]", NodeID: fleetNode, JobID: "web", ClientStatus: "running" },
  ],
  "/v1/catalog/services": { web: ["http"], postgres: [] },
  "/api/routes": [{ service: "web", host: "", path: "/", dst: "http://192.0.2.10:8080/", weight: 1 }],
};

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
