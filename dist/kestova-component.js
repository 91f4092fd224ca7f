// 可选组件（ZQComponent，发布在 window 上）：由组件与自更新子系统填充。
