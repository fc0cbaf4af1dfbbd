// A small file server on 127.0.0.1 that answers like the window's own URI
// scheme: each path is a file of the build folder, served with the MIME type
// of its extension; "/" is the start page; anything else is a 404.

import { readFile } from "node:fs/promises";
import http from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";

const MIME: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

export interface StaticServer {
  origin: string;
  close(): Promise<void>;
}

async function answer(root: string, req: http.IncomingMessage, res: http.ServerResponse): Promise<void> {
  let urlPath: string;
  try {
    urlPath = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
  } catch {
    res.writeHead(404).end();
    return;
  }
  const relative = urlPath === "/" ? "index.html" : urlPath.replace(/^\/+/, "");
  const file = path.resolve(root, relative);
  const type = MIME[path.extname(file)];
  if (!file.startsWith(root + path.sep) || !type) {
    res.writeHead(404).end();
    return;
  }
  try {
    const body = await readFile(file);
    res.writeHead(200, { "Content-Type": type, "Content-Length": body.length }).end(body);
  } catch {
    res.writeHead(404).end();
  }
}

export async function serveFolder(root: string): Promise<StaticServer> {
  // A reply that fails half-way (the browser went away) ends its connection
  // instead of leaving an unhandled rejection that fails the whole run.
  const server = http.createServer((req, res) => {
    answer(root, req, res).catch(() => res.destroy());
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
