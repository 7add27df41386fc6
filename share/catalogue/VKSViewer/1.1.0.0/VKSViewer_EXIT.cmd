echo "VKSViewer 1.1.0.0: installation finished"
exit 0
