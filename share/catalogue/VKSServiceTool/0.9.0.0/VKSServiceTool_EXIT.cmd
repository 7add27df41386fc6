echo "VKSServiceTool 0.9.0.0: installation finished"
exit 0
