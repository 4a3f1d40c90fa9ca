// A loopback HTTP server that serves the generated table through the resolver, and nothing else.
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';
import { buildEmbeddedTable } from '../../tools/embedded-table.mjs';
import { resolveAsset } from './resolver.mjs';

export const distDir = fileURLToPath(new URL('../../../dist', import.meta.url));

export function loadTable() {
  return buildEmbeddedTable(distDir);
}

/** Starts the server on 127.0.0.1 with a free port; resolves with {origin, close}. */
export async function startServer(table = loadTable()) {
  const server = createServer((request, response) => {
    const answer = resolveAsset(table, request.url ?? '/');
    if (!answer) {
      response.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' });
      response.end('the table holds no page');
      return;
    }
    response.writeHead(200, answer.headers);
    response.end(request.method === 'HEAD' ? undefined : answer.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    table,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(resolve);
      }),
  };
}
