echo "VKSPruefer 2.0.0.0: installation finished"
exit 0
