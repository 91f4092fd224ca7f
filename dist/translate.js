// 翻译（Translator，发布在 window 上）：由翻译子系统填充。
