// 蓝图库与蓝图编辑（BlueprintStore 等）：由蓝图子系统填充。
