// The credentials the translation vendors' fakes accept. The tests put them in the translator's provider fields;
// any other value is refused the way the vendor refuses it.
export const VENDOR_KEYS = Object.freeze({
  volcengine: { accessKeyId: 'AKLTtestaccesskey', secretAccessKey: 'testsecretkey==' },
  baidu: { appid: '20240101000000001', appKey: 'testkey' },
  // DeepL's Free keys end in ":fx" and belong to the Free host.
  deepl: { free: 'fake-deepl-key:fx', pro: 'fake-deepl-pro-key' },
  azure: { key: 'fake-azure-key', region: 'eastasia' },
  aliyun: { accessKeyId: 'LTAItestkeyid', accessKeySecret: 'testsecret' },
});
