// 页面内 OCR（OcrEngine，发布在 window 上）：由 OCR 子系统填充。
