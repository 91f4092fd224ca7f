// 实时屏幕翻译（RealtimeSession，发布在 window 上）：由实时翻译子系统填充。
