echo "VKSViewer 1.2.0.3: installation finished"
exit 0
