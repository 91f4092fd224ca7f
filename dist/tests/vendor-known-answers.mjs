// The translator's digests and vendor signatures on published and fixed inputs. KNOWN_ANSWERS_BODY is the body of an
// async function of `T` (the translator) that computes them; the node tests run it on the translator they load, the
// end-to-end test runs it as source text in the real web view, and both compare with KNOWN_ANSWERS.
export const KNOWN_ANSWERS_BODY = `
  const md5 = {};
  for (const text of ['', 'a', 'abc', 'message digest', 'abcdefghijklmnopqrstuvwxyz',
    'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789', '1234567890'.repeat(8), '中文']) md5[text] = T._md5(text);
  const body = JSON.stringify({ TargetLanguage: 'zh', TextList: ['Hello world'], SourceLanguage: 'en' });
  const bodyHash = await T._sha256Hex(body);
  const volc = await T._volcSign({
    accessKeyId: 'AKLTtestaccesskey', secretAccessKey: 'testsecretkey==', method: 'POST', path: '/',
    query: 'Action=TranslateText&Version=2020-06-01', xDate: T._volcXDate(Date.UTC(2024, 0, 1, 8, 9, 10)), bodyHash,
    region: 'cn-north-1', service: 'translate',
    headers: { 'x-date': '20240101T080910Z', host: 'translate.volcengineapi.com', 'content-type': 'application/json', 'x-content-sha256': bodyHash },
  });
  const ali = (await T._aliyunSignedQuery({ accessKeyId: 'LTAItestkeyid', accessKeySecret: 'testsecret', nonce: '17040672000001234',
    timestamp: '2024-01-01T08:09:10Z', source: 'auto', target: 'zh', text: "Hello (world)! it's *ok*" })).split('&');
  return {
    hmacRfc4231Case2: await T._hmacHex('Jefe', 'what do ya want for nothing?'),
    sha256Abc: await T._sha256Hex('abc'),
    md5,
    baiduSigns: [
      T._baiduSign('2015063000000001', 'apple', '1435660288', '12345678'),
      T._baiduSign('20240101000000001', 'Hello world', '1704067200000123', 'testkey'),
      T._baiduSign('20240101000000001', '你好\\n世界', '1704067200000007', 'testkey'),
    ],
    volcBody: body,
    volcBodyHash: bodyHash,
    volcCanonicalLines: volc.canonicalRequest.split('\\n').length,
    volcSignature: volc.signature,
    volcAuthorization: volc.authorization,
    aliEncoded: T._aliPercentEncode("a b*c~!'()中"),
    aliParams: ali.map((p) => p.split('=')[0]),
    aliSourceText: ali.find((p) => p.startsWith('SourceText=')),
    aliSignature: decodeURIComponent(ali[ali.length - 1].slice('Signature='.length)),
  };`;

export const KNOWN_ANSWERS = {
  hmacRfc4231Case2: '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843',
  sha256Abc: 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad',
  md5: {
    '': 'd41d8cd98f00b204e9800998ecf8427e',
    a: '0cc175b9c0f1b6a831c399e269772661',
    abc: '900150983cd24fb0d6963f7d28e17f72',
    'message digest': 'f96b697d7cb7938d525a2f31aaf161d0',
    abcdefghijklmnopqrstuvwxyz: 'c3fcd3d76192e4007dfb496cca67e13b',
    ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789: 'd174ab98d277d9f5a5611c2c9f419d9f',
    ['1234567890'.repeat(8)]: '57edf4a22be3c955ac49da2e2107b67a',
    中文: 'a7bac2239fcdcb3a067903d8077c4a07',
  },
  baiduSigns: ['f89f9594663708c1605f3d736d01d2d4', '3a0834dabdd6e874316a20825d79cdd2', 'f4efadc052bc58dd8256b27710952d59'],
  volcBody: '{"TargetLanguage":"zh","TextList":["Hello world"],"SourceLanguage":"en"}',
  volcBodyHash: 'd6e1aafd4840f25941aaff1db79df16b487d6dac56516023ab348f2be1a0bc06',
  volcCanonicalLines: 10,
  volcSignature: '5088d81f3317212096aaa07f78922b60a6ce381d673e275b12ffffbb8416a532',
  volcAuthorization: 'HMAC-SHA256 Credential=AKLTtestaccesskey/20240101/cn-north-1/translate/request, '
    + 'SignedHeaders=content-type;host;x-content-sha256;x-date, Signature=5088d81f3317212096aaa07f78922b60a6ce381d673e275b12ffffbb8416a532',
  aliEncoded: 'a%20b%2Ac~%21%27%28%29%E4%B8%AD',
  aliParams: ['Action', 'Version', 'Format', 'AccessKeyId', 'SignatureMethod', 'SignatureVersion', 'SignatureNonce', 'Timestamp',
    'FormatType', 'SourceLanguage', 'TargetLanguage', 'SourceText', 'Scene', 'Signature'],
  aliSourceText: 'SourceText=Hello%20%28world%29%21%20it%27s%20%2Aok%2A',
  aliSignature: '7U9a7KHCx3IPvFvL5AvG3GJPZqd1uV/zvs6j0YZ+Uys=',
};
