// AI 助手的对话循环：由 AI 助手子系统填充；启动自检与控制器的启动只需要这个类存在。
'use strict';

class AgentController {}
