// 笔记窗口：由笔记窗子系统填充；启动自检只需要这个类存在。
'use strict';

class NoteWindow {}
