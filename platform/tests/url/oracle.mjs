// Answers with what Node's own URL makes of each input of a request file, for the parser's tests:
// {parse: [{input, base}], append: [{url, pairs}]} -> {parsed: [parts or null], appended: [href]}.
import { readFileSync } from 'node:fs';

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));

const parts = (u) => ({
  href: u.href, origin: u.origin, protocol: u.protocol, username: u.username,
  password: u.password, host: u.host, hostname: u.hostname, port: u.port,
  pathname: u.pathname, search: u.search, hash: u.hash,
});

const parsed = request.parse.map(({ input, base }) => {
  try {
    return parts(base === null ? new URL(input) : new URL(input, base));
  } catch {
    return null;
  }
});

const appended = request.append.map(({ url, pairs }) => {
  const u = new URL(url);
  for (const [name, value] of pairs) u.searchParams.append(name, value);
  return u.href;
});

process.stdout.write(JSON.stringify({ parsed, appended }));
