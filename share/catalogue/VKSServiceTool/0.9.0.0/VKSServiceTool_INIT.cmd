echo "VKSServiceTool 0.9.0.0: preparing the installation"
exit 0
