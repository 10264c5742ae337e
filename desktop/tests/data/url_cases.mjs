// Writes url_cases.json: what a browser's URL parser (Node's URL) makes of each input below.
// The URL tests check our parser against that file. Run once after changing the list:
//   node desktop/tests/data/url_cases.mjs > desktop/tests/data/url_cases.json
const inputs = [
  // hosts
  "https://Example.COM/", "https://EXAMPLE.com./", "https://example.com../", "https://%41%42.com/",
  "https://exa%2Fmple.com/", "https://ex ample.com/", "https://ex%20ample.com/", "https://ex<ample.com/",
  "https://ex_ample.com/", "https://ex%zzample.com/", "https://", "https:///", "https://@example.com/",
  "https://example.com:8080@other.com/",
  // international domain names
  "https://bücher.example/", "https://BÜCHER.example/", "https://ｅｘａｍｐｌｅ.com/", "https://xn--bcher-kva.example/",
  "https://faß.de/", "https://例え.テスト/path", "https://bücher%2Eexample/", "https://b%C3%BCcher.example/",
  "https://b%FFcher.example/", "https://xn--a.example/",
  // IPv4
  "https://127.0.0.1/", "https://0x7f.1/", "https://0177.0.0.1/", "https://2130706433/", "https://1.2.3.4./",
  "https://256.0.0.1/", "https://1.2.3.4.5/", "https://4294967296/", "https://09/", "https://1.0x/", "https://a.1/",
  "https://1.a/", "https://0x/", "https://1.2.65536/",
  // IPv6
  "https://[2001:DB8::1]/", "https://[2001:db8:0:0:0:0:0:1]/", "https://[::ffff:1.2.3.4]/", "https://[0:0:0:0:0:0:0:0]/",
  "https://[1:0:0:2:0:0:0:3]/", "https://[::1]:8443/", "https://[::1/", "https://[::1::2]/", "https://[g::1]/",
  "https://[::1]x/", "https://[fe80::1%25eth0]/",
  // ports
  "https://example.com:443/", "HTTPS://example.com:443", "https://example.com:0443/x", "https://example.com:8443/x",
  "http://example.com:80/", "http://example.com:443/", "ws://example.com:80/", "wss://example.com:443/", "ftp://example.com:21/",
  "https://example.com:/", "https://example.com:65535/", "https://example.com:65536/", "https://example.com:12ab/",
  "https://example.com:-1/", "https://example.com:+1/", "https://:443/", "kestrovane://auth:443/", "kestrovane://auth:x/",
  // paths
  "https://example.com", "https://example.com/a/b/../c/./d", "https://example.com/a/../../..", "https://example.com/a/..",
  "https://example.com/a/.", "https://example.com/%2e%2e/x", "https://example.com/a/%2E/b", "https://example.com/a/.%2e/b",
  "https://example.com/..a/.b/c..", "https://example.com/a\\b\\..\\c", "https://example.com\\a", "https:\\\\example.com\\a",
  "https:example.com", "https:/example.com", "https:////example.com/x", "https://example.com/a b", "https://example.com/ä",
  "https://example.com/\"<>`{}|^", "https://example.com/p%zz%2", "https://example.com/a%2fb", "https://example.com//x",
  // user information
  "https://user:pass@example.com/", "https://user@example.com/", "https://:pass@example.com/", "https://:@example.com/",
  "https://user:@example.com/", "https://a@b@example.com/", "https://us er:pa ss@example.com/", "https://u:p:q@example.com/",
  "https://ü:ä@example.com/", "https://u%40x:p%3A@example.com/", "https://u;=[]^|:p@example.com/", "https://user@/",
  // white space and control characters
  "  https://example.com/  ", "\u0000\u001f https://example.com/x \u0001", "https://exa\tmple.com/", "https://example.com/a\nb",
  "ht\ttps://example.com/", "https://example.com/?a\r\nb", "https://example.com/\u0001\u007f", "https://example.com/?\u0001",
  "https://exa\u0001mple.com/", "https://example.com/#\u0000", "\u00a0https://example.com/", "https://example.com/\u0000x",
  // queries and fragments
  "https://example.com?x", "https://example.com#x", "https://example.com/?", "https://example.com/#",
  "https://example.com/?a b&c=d e", "https://example.com/?'\"<>`#'\"<>`", "https://example.com/?ä#ä",
  "https://example.com/?q=a/../b#c/../d", "https://example.com/a?b#c?d#e", "https://example.com/?a=%zz",
  // the application's own links and other schemes
  "kestrovane://auth?token=abc", "KESTROVANE://auth?token=abc", "kestrovane://Auth?token=abc",
  "kestrovane://AUTH/?token=a+b%20c", "kestrovane:auth?token=x", "kestrovane:///auth?token=x",
  "kestrovane://auth/a/../b?token=x", "kestrovane://u:p@auth:99/x", "kestrovane://a%20b/", "kestrovane://a b/",
  "kestrovane://bücher/", "kestrovane://[::1]/", "kestrovane://auth#frag", "kestrovane:/a/../b", "kestrovane://",
  "kestrovane://auth?'x'", "kestrovane://a\\b/c\\d", "mailto:a@b.c", "mailto:a b\u0001", "Kestro-vane+x.1://h/",
  // not absolute URLs
  "", "   ", "example.com", "/path", "//example.com/", "1https://example.com/", "ht tps://example.com/", "://example.com",
];

const cases = inputs.map((input) => {
  let url;
  try {
    url = new URL(input);
  } catch {
    return { input, valid: false };
  }
  const withoutFragment = url.href.split("#")[0];
  const question = withoutFragment.indexOf("?");
  return {
    input,
    valid: true,
    href: url.href,
    scheme: url.protocol.slice(0, -1),
    username: url.username,
    password: url.password,
    host: url.hostname,
    query: question < 0 ? null : withoutFragment.slice(question + 1),
  };
});
process.stdout.write(JSON.stringify(cases, null, 1) + "\n");
