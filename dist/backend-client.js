// 云端服务客户端（BackendClient，发布在 window 上）：由账户子系统填充。
