include $(sort $(wildcard $(BR2_EXTERNAL_MORV_PATH)/package/*/*.mk))
