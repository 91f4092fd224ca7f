// The five translation vendors' fakes at once, with the program's host map that sends each vendor's requests to its
// fake (VORELIN_TEST_VENDOR_HOSTS; the program honours it only with the test control channel on):
//
//   const vendors = await startVendorFakes();
//   const app = await startApp({ display, env: vendors.env });
//   vendors.baidu.calls()   // what reached the Baidu fake
//   await vendors.stop();
import { startVolcengineFake, VOLCENGINE_HOST } from './vendor-volcengine.mjs';
import { startBaiduFake, BAIDU_HOST } from './vendor-baidu.mjs';
import { startDeepLFake, DEEPL_FREE_HOST, DEEPL_PRO_HOST } from './vendor-deepl.mjs';
import { startAzureFake, AZURE_HOST } from './vendor-azure.mjs';
import { startAliyunFake, ALIYUN_HOST } from './vendor-aliyun.mjs';

export { VENDOR_KEYS } from './vendor-keys.mjs';

export async function startVendorFakes() {
  const [volcengine, baidu, deepl, azure, aliyun] = await Promise.all([
    startVolcengineFake(), startBaiduFake(), startDeepLFake(), startAzureFake(), startAliyunFake()]);
  const hosts = [[VOLCENGINE_HOST, volcengine], [BAIDU_HOST, baidu], [DEEPL_FREE_HOST, deepl], [DEEPL_PRO_HOST, deepl],
    [AZURE_HOST, azure], [ALIYUN_HOST, aliyun]];
  const all = [volcengine, baidu, deepl, azure, aliyun];
  return {
    volcengine, baidu, deepl, azure, aliyun,
    env: { VORELIN_TEST_VENDOR_HOSTS: hosts.map(([host, fake]) => `${host}=${fake.origin}`).join(',') },
    clearLogs: () => all.forEach((f) => f.clearLog()),
    stop: () => Promise.all(all.map((f) => f.stop())),
  };
}
